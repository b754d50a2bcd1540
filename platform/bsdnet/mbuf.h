// Memory of the network stack as its drivers see it: the stack's own
// allocator, and mbufs with 2048-byte clusters.
//
// Everything here lives in one arena that the platform places below 4 GB,
// because the Ethernet controller's descriptors carry 32-bit buffer
// addresses: on this host a DMA address is simply the host address of the
// memory, and memory from this arena is the only memory a driver may hand
// to the controller.  bsdnet_dma_addr() gives that 32-bit address.
#pragma once

#include <cstddef>
#include <cstdint>

struct ifnet;

// ---- the stack's allocator ----------------------------------------------
constexpr int M_NOWAIT = 1;  // flags of bsdnet_malloc
// Zeroed memory from the arena, aligned to 16 bytes; null when none is left.
void* bsdnet_malloc(size_t size, int flags);
void bsdnet_free(void* p);
// The 32-bit bus address of arena memory (0 for anything else).
uint32_t bsdnet_dma_addr(const void* p);
// True when the range lies inside the arena.
bool bsdnet_is_dma(const void* p, size_t len);

// ---- mbufs ------------------------------------------------------------------
constexpr int MLEN = 224;          // data bytes of a plain mbuf
constexpr int MHLEN = MLEN;        // of a packet-header mbuf
constexpr int MCLBYTES = 2048;     // of a cluster

constexpr int M_EXT = 0x0001;      // data in a cluster
constexpr int M_PKTHDR = 0x0002;   // first mbuf of a packet
constexpr int M_BCAST = 0x0100;
constexpr int M_MCAST = 0x0200;

constexpr int M_DONTWAIT = 1;
constexpr int M_WAIT = 0;
constexpr int MT_DATA = 1;
constexpr int MT_HEADER = 2;

struct pkthdr {
  ifnet* rcvif = nullptr;
  int len = 0;
};

struct mbuf {
  mbuf* m_next = nullptr;     // next buffer of this packet
  mbuf* m_nextpkt = nullptr;  // next packet in a queue
  uint8_t* m_data = nullptr;  // start of the data
  int m_len = 0;              // bytes in this buffer
  int m_type = 0;
  int m_flags = 0;
  pkthdr m_pkthdr;
  uint8_t* m_ext_buf = nullptr;  // the cluster (M_EXT)
  uint8_t m_dat[MLEN];
};

// Counters of the mbuf layer.
struct mbstat_rec {
  uint32_t m_mbufs;     // mbufs in the pool
  uint32_t m_clusters;  // clusters in the pool
  uint32_t m_mbfree;    // free mbufs
  uint32_t m_clfree;    // free clusters
  uint32_t m_drops;     // allocations that found none
  uint32_t m_drain;     // reclaim requests
};
extern mbstat_rec mbstat;

mbuf* m_get(int how, int type);
mbuf* m_gethdr(int how, int type);
// Attaches a cluster to m; false (m unchanged) when none is free.
bool m_clget(mbuf* m, int how);
// Frees one mbuf and returns the next of its chain.
mbuf* m_free(mbuf* m);
void m_freem(mbuf* m);
// Asks the stack's protocols to give memory back.  Nothing here keeps
// buffers that could be given back, so this only counts the request.
void m_reclaim();
// Copies a chain into a flat buffer; returns the bytes copied.
size_t m_copydata(const mbuf* m, uint8_t* dst, size_t max);
// Makes a packet from bytes (clusters for what does not fit a header
// mbuf); null when the pool runs out.
mbuf* m_devget(const uint8_t* data, size_t len, ifnet* ifp);

// Sizes the pools at the stack's start (or between tests); every mbuf and
// cluster given out before is forgotten.  The defaults, made at the first
// allocation, are 1024 mbufs and 512 clusters.  False when the pools cannot
// be made.
bool mbuf_configure(uint32_t mbufs, uint32_t clusters);
// The stack's start: makes the pools (0: the default count) unless they
// exist, so that a driver's first receive reserve finds free clusters.
bool mbuf_pools_ensure(uint32_t mbufs, uint32_t clusters);
