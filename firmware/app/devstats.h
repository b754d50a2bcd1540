// The console's device statistics (main-menu key 9, boards with Ethernet):
// the CEA-852 statistics of the router's CN/IP device (shown, extended,
// cleared), the network stack's own statistics with the check for another
// station on the router's address, the keep-alive monitor, and the
// enhanced communications test: the reachability, round trip and NAT check
// of the configuration server and every other member of the channel.
#pragma once

#include <cstdint>

struct cnip_ccrtr_inst;
struct cnip_stat;

// The statistics menu; returns on "q" (or the end of the console's input).
void ConsoleDeviceStatistics();
// Reads the device's statistics (flags 8: cleared after reading): 0, or -1;
// without a device "CNIP module not yet started" waits for RETURN.
int UiGetCnipStat(cnip_ccrtr_inst* device, cnip_stat* record, uint32_t flags);
// The lines of the statistics body (0xFFFFFFFF: "unknown") and of the
// device's extension fields.
void UiPrintCnipStat(const cnip_stat* record);
void UiPrintXtendedCnipStat(const cnip_stat* record);
// Key 6: the enhanced communications test.
void ConsoleCommTest();
