// A management tool for the application's escape modules on a started
// product: a tap on the board's channel that asks the ports' nodes by
// their unique ids, and a last request handler that answers every escape
// request that no module took with 3D EE, so that a test tells "not
// taken" apart from a module's failure answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mgmttest {

using Bytes = std::vector<uint8_t>;

// The answer of the last handler.
extern const Bytes kNotTaken;

// After the product's start (its modules are registered).
void attach(const std::string& channel = "app");
void detach();

Bytes hex(const char* text);
// An escape request: the code (0x7D unless given), the module id, the
// arguments and the byte that makes the data's sum 0.
Bytes esc(uint8_t module, const Bytes& args, uint8_t code = 0x7D);
// The response's APDU (code first) to the request sent to a port's node
// (1 or 2, when it shares the tool's channel); empty when none came
// within ms.
Bytes ask(int port, const Bytes& apdu, uint32_t ms = 50);
// The same as an unacknowledged message; nothing is waited for but ms.
void tell(int port, const Bytes& apdu, uint32_t ms = 50);

// Bytes as hex text, for comparisons that show every byte.
std::string hx(const Bytes& b);

}  // namespace mgmttest
