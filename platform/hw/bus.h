// The register bus as the image sees it: the 8/16/32-bit accessors the
// drivers use, a burst read of memory-like space, and whether an address
// answers at all.  Every access is a scheduling point of the CPU and
// advances simulated time by a small step, so a driver that busy-waits on
// a hardware flag lets the models progress.  Mapping device models onto
// the bus is the platform's (bus_model.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

uint8_t rd8(uint32_t addr);
uint16_t rd16(uint32_t addr);
uint32_t rd32(uint32_t addr);
void wr8(uint32_t addr, uint8_t value);
void wr16(uint32_t addr, uint16_t value);
void wr32(uint32_t addr, uint32_t value);
// A run of 8-bit accesses to one register (a FIFO's data register): n bus
// cycles in order, each a scheduling point as rd8 and wr8 are, the bytes
// read into dst or written from src.
void rd8_rep(uint32_t addr, uint8_t* dst, size_t n);
void wr8_rep(uint32_t addr, const uint8_t* src, size_t n);
// A burst read of memory-like space (a flash array, RAM): len bytes, one
// bus cycle per 32-bit word.
void rd_block(uint32_t addr, void* dst, size_t len);
// Whether something answers at the address (a probe that would abort on
// the board reads false instead).
bool bus_is_mapped(uint32_t addr);

}  // namespace hw
