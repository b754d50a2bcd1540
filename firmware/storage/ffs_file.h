// FFS files: a 32-bit id and a byte content held as a list of nodes.
//
// Version scheme: every node carries the file version current when it was
// written, and a file-state node declares the range [lowest, current] of
// valid versions and the number of data nodes the file has.  Writes between
// two syncs carry version current + 1 (current while the file was never
// synced); the sync that follows raises current to that version, so the
// whole batch becomes valid with one node write.  Nodes outside the range
// are dropped at mount, and a file with fewer valid data nodes than its
// state node counts is dropped as incomplete, so nodes that lower the count
// are deleted from flash only after the state node with the lower count.
//
// Functions that link nodes may collect garbage to find space; a file
// pointer held across them is found again by id.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_core.h"

int cmp_range(const void* a, const void* b);

FfsFile* ffs_create_file(FfsPartition* part, uint32_t id);
int ffs_remove_file(FfsPartition* part, uint32_t id);
uint32_t ffs_clean_files(FfsPartition* part);
// Links a file-state node {lowest, current, data-node count}: 1 or 0.
int ffs_sync_file(FfsFile* file, uint16_t lowest, uint16_t current);
int ffs_sync_file_count(FfsFile* file, uint16_t lowest, uint16_t current, uint32_t count);
int32_t ffs_read_file(FfsFile* file, uint8_t* buffer, uint32_t position, uint32_t length);
int32_t ffs_write_file(FfsFile* file, const uint8_t* data, uint32_t position, uint32_t length, uint16_t version);
int ffs_resize_file(FfsFile* file, uint32_t size, uint16_t version);
uint32_t ffs_rewrite_file(FfsFile* file, uint16_t version);
uint32_t ffs_rewrite_node(FfsFile* file, const FfsNodeRef* ref, uint32_t from, uint32_t to);
// Chooses the encoding of up to 4096 bytes, puts the stored bytes into the
// work buffer and fills the data fields of the header: the stored length.
uint32_t ffs_add_node_data(FfsFile* file, FfsNodeHeader* hdr, const uint8_t* data, uint32_t length);
