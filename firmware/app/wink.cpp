#include "firmware/app/wink.h"

// Stand-in until the wink replaces it.
void Wink(int32_t) {}
