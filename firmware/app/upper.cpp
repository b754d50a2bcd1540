/*
 * Defines the single shared record, value-initialised so that its pointers start null.
 */
#include "firmware/app/upper.h"

AppUpper appUpper{};
