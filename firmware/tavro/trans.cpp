#include "firmware/tavro/trans.h"

// No transaction is ever open before the transmit side is in the image.
int32_t XmitTimerExpired(uint32_t) { return 1; }
