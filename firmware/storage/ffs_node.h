// FFS nodes: the search for space and writing, reading, linking, deleting
// and moving single nodes.  Anything that writes a node may run garbage
// collection (through the core's collect hook) to find space.
#pragma once

#include <cstdint>

#include "firmware/storage/ffs_core.h"

int ffs_find_space(FfsPartition* part, const FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset);
int ffs_read_node_header(FfsSector* sector, uint32_t offset, FfsNodeHeader* hdr);
int32_t ffs_read_node_data(FfsNodeRef* ref, uint8_t* buf, uint32_t offset, uint32_t length);
// Writes the node whose stored bytes are in the work buffer after the
// header.  Bytes of flash used, 0 on failure.
uint32_t ffs_write_node(FfsPartition* part, FfsNodeHeader* hdr, FfsSector** sector, uint32_t* offset);
FfsSector* ffs_link_node(FfsFile* file, FfsNodeHeader* hdr);
int ffs_delete_node(FfsPartition* part, FfsNodeRef* ref);
void ffs_unlink_node(FfsFile* file, int32_t index);
// Removes a node that the data-node count never included (it lies outside
// the valid versions, or the count was set without it).
void ffs_drop_node(FfsFile* file, int32_t index);
uint32_t ffs_move_node(FfsPartition* part, FfsNodeRef* ref, FfsSector* dest);
// Bytes a node occupies on flash.
uint32_t ffs_node_size(const FfsNodeRef* ref);
