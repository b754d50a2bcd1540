// The connection keep-alive: pings a peer of the IP channel at the
// configured interval.
//
// Stand-in: the keep-alive comes with the application's clock and ping
// services; until then StartPing starts nothing.
#pragma once

void StartPing();
