// The connection keep-alive: a thread that pings a peer of the IP channel
// at the configured interval (the keep-alive address, else the next member
// of the router's own server, else the device's configuration server),
// and the console's view of it.
#pragma once

#include <cstdint>

// Starts the ping thread and returns when it runs.  A thread that still
// runs is told to stop first and waited for, so that only one pings.
void StartPing();
// Tells the ping thread to end; it ends at once when it waits, and before
// its next echo request when it pings.
void StopPing();
// "Monitoring connection keep alive..." until the operator presses RETURN,
// each cycle shown meanwhile; or "Connection keep alive currently not
// enabled!".
void MonitorPing();

// The flag MonitorPing sets while the console shows the pings: only then
// does the ping thread write to the console.
void SetPingMonitor(bool on);
// The target of a ping cycle (host order); 0 when there is none this
// time.
uint32_t PingTarget();
void PingThread(uintptr_t arg1, uintptr_t arg2);
