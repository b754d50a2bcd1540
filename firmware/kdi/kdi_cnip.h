// The virtual CN/IP port (device 5, "KdiCNIP1"): the CEA-709 side of the
// router's CEA-852 device.  Frames written to the port go to the device,
// which sends them on the IP channel as CEA-852 data packets; data packets
// from the channel arrive in the port's receive ring.  The port's node
// addressing is announced to the channel as channel routing information
// (CRI) in slots of the device.
//
// The CEA-852 device sits above KDI: it registers the services the port
// uses with KdiCnipRegister when it starts.  Until a device has registered,
// none runs and the port cannot be opened.
#pragma once

#include <cstdint>

#include "firmware/include/cnip_records.h"
#include "firmware/kdi/kdi_dev.h"

// The services of the CEA-852 device, in its own result convention (0 or a
// count, negative on failure).  Those marked synchronous wait for the
// device's thread.
struct KdiCnipServices {
  // The running device with that number, or -22.
  int32_t (*ccrtr_open)(int32_t number, cnip_ccrtr_inst** inst);
  // A free CRI slot (1-11), marked used; -1 when none.
  int32_t (*cri_register)(cnip_ccrtr_inst* inst);
  int32_t (*cri_set)(cnip_ccrtr_inst* inst, int32_t slot, const cnip_cri* cri);
  void (*cri_release)(cnip_ccrtr_inst* inst, int32_t slot);
  // From the channel: the callback that takes the channel's frames to the
  // CEA-709 side.  Synchronous; none removes the callback.
  int32_t (*register_from_channel)(cnip_ccrtr_inst* inst, cnip_cn_cb callback, void* user);
  // To the channel: queues one frame with its CRC to the device's thread;
  // -1 when it cannot.
  int32_t (*send_to_channel)(cnip_ccrtr_inst* inst, const uint8_t* frame, uint32_t length, const uint16_t* crc);
  int32_t (*get_stat)(cnip_ccrtr_inst* inst, uint32_t* words);  // two words
  int32_t (*options_get)(cnip_ccrtr_inst* inst, cnip_ccrtr_options* options);  // synchronous
  int32_t (*options_set)(cnip_ccrtr_inst* inst, const cnip_ccrtr_options* options);  // synchronous
};
// Registers the device's services (none: no device).  The table must stay.
void KdiCnipRegister(const KdiCnipServices* services);

constexpr uint32_t KDI_CNIP_SUB_SLOTS = 9;

struct KdiCnipDev {
  cnip_ccrtr_inst* instance;  // the CEA-852 device the port is bound to
  int32_t own_slot;           // CRI slot of the port, -1 none
  int32_t sub_slot[KDI_CNIP_SUB_SLOTS];  // slots of the MNI sub-ports, -1 free
};
extern KdiCnipDev KdiCnipDevice;

// 0 when the CEA-852 device of that number runs and a slot was had, else 1.
uint32_t KdiCnipOpen(KdiDevice* dev, uint32_t instance);
// The port's operations (KdiPortOps).  The configuration does nothing: the
// CEA-852 side has no bit rate and no transceiver.
uint32_t KdiCnipSetConfig(KdiDevice* dev, const KdiConfig* cfg);
uint32_t KdiCnipSetFilter(KdiDevice* dev);
uint32_t KdiCnipGetCounters(KdiDevice* dev);
// To the channel: a frame the router writes to the port goes to the
// CEA-852 device with its CRC (send_to_channel).
uint32_t KdiCnipTransmit(KdiDevice* dev, const uint8_t* frame, uint32_t length, uint32_t flags, uint32_t timeout);
uint32_t KdiCnipClose(KdiDevice* dev);
// Builds and sets one routing-information slot from the filter flags and
// the 92-byte address table; 0 or 20.
uint32_t KdiCnipSetCri(cnip_ccrtr_inst* instance, int32_t slot, uint32_t filter, const uint8_t* table);
// Makes bit 1 of the CEA-852 device's option flags follow bit 1 of flags; 0 or 20.
uint32_t KdiCnipSetDevFlags(cnip_ccrtr_inst* instance, uint32_t flags);
// From the channel: the CEA-852 device's receive callback (user: the
// port's device record); the payload is a frame followed by its CRC, which
// goes into the port's receive ring.  Always 0.
int32_t KdiCnipCallback(const uint8_t* payload, uint32_t length, void* user);

// CRI slots for the MNI sub-ports of the CN/IP channel: a new slot (-1 when
// none), and a release.
int32_t KdiCnipRegisterSlot(const KdiCnipDev* cnip);
void KdiCnipReleaseSlot(const KdiCnipDev* cnip, int32_t slot);
