#include "firmware/app/keepalive.h"

void StartPing() {}
