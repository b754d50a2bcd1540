// Wink and the built-in self-test.
//
// Stand-in: the wink pattern and the self-test come later; until then a
// wink request is accepted and shows nothing.
#pragma once

#include <cstdint>

void Wink(int32_t port);
