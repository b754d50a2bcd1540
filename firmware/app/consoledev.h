// The console's device menus: the product information and the ports'
// unique node ids (key 1 of the main menu), the serial firmware upgrade
// (key 2) and the EIA-709 configuration (key 4): per CEA-709 port the
// RS-485 bit rate or its auto-detection, the XF/TP-1250 bit rate or
// backbone mode with its id, the PLT-22 band, and whether the settings
// follow DIP switches.
#pragma once

#include <cstdint>

void UiShowProductInfo();
void UiShowNodeIdInfo();
// The serial download of a firmware image into the primary image area
// (system tag 11 to the end of the boot flash).
void UiConsoleFmwUpdate();

// The DIP switches (0-6, or -1 for none) that the EIA-709 settings may
// follow: the bit-rate auto-detection, the backbone mode and the three
// bits of the backbone id.  Each number is also the setting's bit of the
// device configuration's config source.
struct Eia709DipSources {
  int autodetect;
  int backbone;
  int backbone_id[3];
};
// This product's: auto-detection follows DIP switch 3; backbone mode has
// no switch.
extern const Eia709DipSources kEia709DipSources;
void UiEIA709ConfigMenu(const Eia709DipSources& sources = kEia709DipSources);
