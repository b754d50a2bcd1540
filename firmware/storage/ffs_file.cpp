/*
 * Turns a file's list of versioned nodes into readable content, and turns writes, growth,
 * truncation and removal into new nodes. Content is encoded into the shared work buffer, linked as
 * data nodes, and made valid by a state node linked afterwards. Reading overlays nodes from newest
 * to oldest; the cleaning pass sorts them, replays truncations and decides whether a file is
 * complete. Shrinking and rewriting commit themselves, while plain writes and growth leave the
 * sync to the caller.
 */
#include "firmware/storage/ffs_file.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "firmware/storage/aari.h"
#include "firmware/storage/ffs_node.h"

namespace {

constexpr uint32_t kMinFreeForWrite = 0x20000;

FfsNodeRef* node_at(FfsFile* f, int32_t i) { return obuf_at<FfsNodeRef>(f->nodes, i); }
int32_t node_count(const FfsFile* f) { return int32_t(f->nodes->count); }
uint16_t kind_of(const FfsNodeRef* r) { return r->flags & FFS_NODE_KIND; }

// Puts state and removal nodes first, then orders by version with a truncation after the data of
// its own version. Version 7 data gives 14, a version 7 truncation 15 and version 8 data 16.
int64_t range_key(const FfsNodeRef* r) {
  switch (kind_of(r)) {
    case FFS_NODE_STATE:
    case FFS_NODE_REMOVE:
      return -1;
    case FFS_NODE_TRUNC:
      return 2 * int64_t(r->version) + 1;
    default:
      return 2 * int64_t(r->version);
  }
}

// Drops a file: every node deleted on flash, the record removed.
void drop_file(FfsPartition* part, int32_t index) {
  // Deleting from the end takes data nodes before the state nodes that ffs_clean_files sorted to
  // the front, so the count outlives the data it describes.
  FfsFile* f = obuf_at<FfsFile>(part->files, index);
  while (node_count(f) > 0) ffs_drop_node(f, node_count(f) - 1);
  obuf_free(f->nodes);
  if (f->flags & FFS_FF_MAPBUF) std::free(f->map_buf);
  obuf_remove_obj(part->files, index);
}

int32_t file_index(FfsPartition* part, const FfsFile* f) { return obuf_obj_index(part->files, f); }

}  // namespace

int cmp_range(const void* a, const void* b) {
  auto* x = static_cast<const FfsNodeRef*>(a);
  auto* y = static_cast<const FfsNodeRef*>(b);
  int64_t kx = range_key(x);
  int64_t ky = range_key(y);
  if (kx != ky) return kx < ky ? -1 : 1;
  if (x->seq != y->seq) return x->seq < y->seq ? -1 : 1;
  return 0;
}

// A known id returns the existing file, so a second call makes no duplicate. New records start
// usable, and ffs_clean_files passes over them.
FfsFile* ffs_create_file(FfsPartition* part, uint32_t id) {
  FfsFile* f = ffs_find_file(part, id);
  if (f != nullptr) return f;
  FfsFile nf{};
  nf.id = id;
  nf.flags = FFS_FF_NEVER_SYNCED | FFS_FF_USABLE;
  nf.part = part;
  nf.nodes = obuf_create(sizeof(FfsNodeRef), 16);
  if (nf.nodes == nullptr) return nullptr;
  f = static_cast<FfsFile*>(obuf_insert_obj_sorted(part->files, &nf, cmp_file));
  if (f == nullptr) obuf_free(nf.nodes);
  return f;
}

int ffs_remove_file(FfsPartition* part, uint32_t id) {
  FfsFile* f = ffs_find_file(part, id);
  if (f == nullptr) return -1;
  if (!(f->flags & FFS_FF_REMOVED)) {
    // A removal interrupted by a power loss leaves this node live, and the
    // next mount drops the file.
    FfsNodeHeader h{};
    h.flags = FFS_NODE_REMOVE;
    h.version = uint16_t(f->current + 1);
    ffs_link_node(f, &h);
    f = ffs_find_file(part, id);
    if (f == nullptr) return -1;
    f->flags |= FFS_FF_REMOVED;
  }
  while (node_count(f) > 0) ffs_drop_node(f, 0);
  obuf_free(f->nodes);
  if (f->flags & FFS_FF_MAPBUF) std::free(f->map_buf);
  obuf_remove_obj(part->files, file_index(part, f));
  return 0;
}

// Rebuilds the files whose FFS_FF_USABLE is clear: takes the version range from a state node,
// drops nodes outside it, applies truncations, then keeps or drops the whole file. Returns how
// many files were examined, dropped ones included.
uint32_t ffs_clean_files(FfsPartition* part) {
  uint32_t passed = 0;
  for (int32_t fi = 0; fi < int32_t(part->files->count);) {
    FfsFile* f = obuf_at<FfsFile>(part->files, fi);
    if (f->flags & FFS_FF_USABLE) {
      ++fi;
      continue;
    }
    ++passed;
    // The sort brings state nodes to the front, so lowest and current are known before data and
    // truncation nodes are tested against them.
    obuf_sort_buffer(f->nodes, cmp_range);
    uint32_t size = 0;
    uint32_t j = 0;
    int32_t adopted = -1;
    bool dropped = false;
    auto adopt = [&](int32_t i) {
      FfsNodeRef* r = node_at(f, i);
      f->lowest = r->kind.a;
      f->current = r->kind.b;
      f->ndata = r->kind.c;
      f->flags |= FFS_FF_HAS_STATE;
      adopted = i;
    };
    for (int32_t ni = 0; ni < node_count(f);) {
      FfsNodeRef* r = node_at(f, ni);
      switch (kind_of(r)) {
        case FFS_NODE_STATE:
          if (adopted < 0) {
            adopt(ni);
            ++ni;
          } else if (r->version > node_at(f, adopted)->version) {
            // Deleting the adopted node moves this one down a slot, hence the step back. The
            // highest version wins, and on a tie the one met first stays.
            ffs_drop_node(f, adopted);
            --ni;
            adopt(ni);
            ++ni;
          } else {
            ffs_drop_node(f, ni);
          }
          break;
        case FFS_NODE_DATA:
          if (r->version < f->lowest || r->version > f->current) {
            ffs_drop_node(f, ni);
          } else {
            uint32_t end = r->kind.c + r->kind.a;
            if (end > size) size = end;
            ++j;
            ++ni;
          }
          break;
        case FFS_NODE_TRUNC: {
          uint32_t ns = ffs_trunc_size(r->kind);
          bool in_range = r->version >= f->lowest && r->version <= f->current;
          if (!in_range || ns >= size) {
            ffs_drop_node(f, ni);
            break;
          }
          size = ns;
          bool shortened = false;
          // Nodes starting at or past the new end go, and one reaching it is cut: for a new size
          // of 5000, a node at 4096 holding 4096 bytes keeps 904. Removing a node also moves the
          // truncation down, so ni follows.
          for (int32_t k = 0; k < ni;) {
            FfsNodeRef* d = node_at(f, k);
            if (kind_of(d) == FFS_NODE_DATA) {
              if (d->kind.c >= ns) {
                ffs_unlink_node(f, k);
                --j;
                --ni;
                continue;
              }
              if (d->kind.c + d->kind.a >= ns) {
                d->kind.a = uint16_t(ns - d->kind.c);
                shortened = true;
              }
            }
            ++k;
          }
          // The shorter length is set in the memory reference, not on flash here, so the
          // truncation stays linked to be replayed at the next mount.
          if (shortened) {
            ++ni;
          } else {
            ffs_drop_node(f, ni);
          }
          break;
        }
        case FFS_NODE_REMOVE:
          // This removes the record f points to and the next file slides into fi, so the loops
          // exit without touching f or advancing fi.
          drop_file(part, fi);
          dropped = true;
          break;
        default:
          ffs_drop_node(f, ni);
          break;
      }
      if (dropped) break;
    }
    if (dropped) continue;
    f->size = size;
    // Extra nodes are accepted because deletions after a lowered count may have been interrupted.
    // With a count of 5, six valid nodes raise it to 6, while four mean lost content and the file
    // is dropped.
    if ((f->flags & FFS_FF_HAS_STATE) && j >= f->ndata) {
      if (f->ndata < j) f->ndata = j;
      f->flags |= FFS_FF_USABLE;
      f->flags &= uint16_t(~FFS_FF_CHANGED);
      ++fi;
    } else {
      if (f->flags & FFS_FF_HAS_STATE) f->flags |= FFS_FF_INCOMPLETE;
      f->flags |= FFS_FF_REMOVED;
      drop_file(part, fi);
    }
  }
  return passed;
}

// The record changes only after the state node is linked, so a failed link leaves the old version
// range in force. The count is not stored in ndata; that is the caller's part.
int ffs_sync_file_count(FfsFile* file, uint16_t lowest, uint16_t current, uint32_t count) {
  FfsPartition* part = file->part;
  uint32_t id = file->id;
  FfsNodeHeader h{};
  h.flags = FFS_NODE_STATE;
  h.version = file->current;
  h.kind = FfsKind{lowest, current, count};
  if (ffs_link_node(file, &h) == nullptr) return 0;
  file = ffs_find_file(part, id);
  if (file == nullptr) return 0;
  file->lowest = lowest;
  file->current = current;
  file->flags &= uint16_t(~(FFS_FF_NEVER_SYNCED | FFS_FF_CHANGED));
  file->flags |= FFS_FF_HAS_STATE;
  file->next_seq = 0;
  return 1;
}

int ffs_sync_file(FfsFile* file, uint16_t lowest, uint16_t current) {
  return ffs_sync_file_count(file, lowest, current, file->ndata);
}

// Returns the distance from position to the furthest byte decoded, or -1 when a node fails to
// decode. Reading 50 bytes at 100 from a 120-byte file gives 20. Bytes that no node covers stay as
// they were in the buffer.
int32_t ffs_read_file(FfsFile* file, uint8_t* buffer, uint32_t position, uint32_t length) {
  // Later nodes overwrite earlier ones.  Walking from the newest, only the
  // bytes no newer node has given are decoded, so an old node that newer
  // data hides entirely is not read at all.
  uint64_t want_end = uint64_t(position) + length;
  uint64_t furthest = position;
  std::vector<std::pair<uint64_t, uint64_t>> given;  // sorted, disjoint
  for (int32_t i = node_count(file) - 1; i >= 0; --i) {
    FfsNodeRef* r = node_at(file, i);
    if (kind_of(r) != FFS_NODE_DATA) continue;
    uint64_t o = r->kind.c;
    uint64_t e = o + r->kind.a;
    uint64_t a = o > position ? o : position;
    uint64_t b = e < want_end ? e : want_end;
    if (a >= b) continue;
    uint64_t cur = a;
    auto decode = [&](uint64_t from, uint64_t to) {
      int32_t n = ffs_read_node_data(r, buffer + (from - position), uint32_t(from - o), uint32_t(to - from));
      if (n < 0) return false;
      if (from + uint64_t(n) > furthest) furthest = from + uint64_t(n);
      return true;
    };
    // Decodes just the gaps between ranges already given. With [0, 100) and [200, 300) given, a
    // node over [50, 250) supplies 100 to 200.
    for (const auto& g : given) {
      if (g.second <= cur) continue;
      if (g.first >= b) break;
      if (g.first > cur && !decode(cur, g.first)) return -1;
      cur = g.second > cur ? g.second : cur;
      if (cur >= b) break;
    }
    if (cur < b && !decode(cur, b)) return -1;
    // Merge [a, b) into the bytes given.
    auto it = given.begin();
    while (it != given.end() && it->second < a) ++it;
    // Overlapping and touching ranges join, here into [0, 300) for that example; the gap search
    // relies on a sorted, disjoint list.
    uint64_t lo = a;
    uint64_t hi = b;
    while (it != given.end() && it->first <= hi) {
      if (it->first < lo) lo = it->first;
      if (it->second > hi) hi = it->second;
      it = given.erase(it);
    }
    given.insert(it, {lo, hi});
  }
  return int32_t(furthest - position);
}

// Sets the flags and both lengths; version and file offset are left to the caller. The result sits
// in the shared work buffer, so link it before another node is read or encoded.
uint32_t ffs_add_node_data(FfsFile* file, FfsNodeHeader* hdr, const uint8_t* data, uint32_t length) {
  uint8_t* out = ffsc.work + FFS_HDR_LEN;
  uint32_t changes = 0;
  for (uint32_t i = 1; i < length; ++i) {
    if (data[i] != data[i - 1]) ++changes;
  }
  uint16_t enc = FFS_ENC_RAW;
  uint32_t stored = 0;
  if (changes == 0) {
    enc = FFS_ENC_PATTERN;
    out[0] = length > 0 ? data[0] : 0;
    stored = 1;
  } else if (uint64_t(changes) * 100 < uint64_t(length) * 10) {
    // Fewer than one change per ten bytes: 4096 bytes allow 409 changes, or 410 runs. Two bytes
    // per run then stay well below the raw size.
    enc = FFS_ENC_RLE;
    for (uint32_t i = 0; i < length;) {
      uint32_t run = 1;
      while (i + run < length && run < 256 && data[i + run] == data[i]) ++run;
      out[stored++] = uint8_t(run - 1);
      out[stored++] = data[i];
      i += run;
    }
  } else {
    if (length > 32 && (file->part->flags & FFS_PF_COMPRESS)) {
      uint32_t n = aari_encode(out, FFS_STORED_MAX, data, length);
      // The coded form is kept below 230/256 of the length, so 4096 bytes must come out at 3679 or
      // fewer; otherwise the raw copy overwrites it.
      if (n != 0 && uint64_t(n) * 256 < uint64_t(length) * 230) {
        enc = FFS_ENC_AARI;
        stored = n;
      }
    }
    if (enc == FFS_ENC_RAW) {
      std::memcpy(out, data, length);
      stored = length;
    }
  }
  hdr->flags = uint16_t(FFS_NODE_DATA | (enc << 8));
  hdr->kind.a = uint16_t(length);
  hdr->kind.b = uint16_t(stored);
  return stored;
}

// Splits content into nodes of up to 4096 bytes: 10000 bytes become 4096, 4096 and 1808. They
// become valid with the caller's sync, and after -1 some pieces may already be linked.
int32_t ffs_write_file(FfsFile* file, const uint8_t* data, uint32_t position, uint32_t length, uint16_t version) {
  FfsPartition* part = file->part;
  uint32_t id = file->id;
  if (file->size < position) {
    if (ffs_resize_file(file, position, version) != 0) return -1;
    file = ffs_find_file(part, id);
    if (file == nullptr) return -1;
  }
  if (part->free < kMinFreeForWrite) return -1;
  for (uint32_t done = 0; done < length;) {
    uint32_t n = length - done < FFS_NODE_DATA_MAX ? length - done : FFS_NODE_DATA_MAX;
    FfsNodeHeader h{};
    h.version = version;
    ffs_add_node_data(file, &h, data + done, n);
    h.kind.c = position + done;
    if (ffs_link_node(file, &h) == nullptr) return -1;
    file = ffs_find_file(part, id);
    if (file == nullptr) return -1;
    done += n;
  }
  return int32_t(length);
}

int ffs_resize_file(FfsFile* file, uint32_t size, uint16_t version) {
  FfsPartition* part = file->part;
  uint32_t id = file->id;
  if (size > file->size) {
    while (file->size < size) {
      // One stored zero byte stands for up to 65535 bytes, the limit of the 16-bit length: growing
      // by 100000 takes 65535 and 34465. The loop depends on linking to raise file->size.
      uint32_t n = size - file->size < 0xFFFF ? size - file->size : 0xFFFF;
      FfsNodeHeader h{};
      h.flags = uint16_t(FFS_NODE_DATA | (FFS_ENC_PATTERN << 8));
      h.version = version;
      h.kind = FfsKind{uint16_t(n), 1, file->size};
      ffsc.work[FFS_HDR_LEN] = 0;
      if (ffs_link_node(file, &h) == nullptr) return -1;
      file = ffs_find_file(part, id);
      if (file == nullptr) return -1;
    }
    file->current = version;
    file->flags |= FFS_FF_CHANGED;
    return 0;
  }
  if (size == file->size) return 0;

  // Shrinking is synced at once, in one step: the truncation comes after
  // the file's pending writes (its version is above theirs) and becomes
  // valid, with them, by the state node that follows it.  A file never
  // synced gets no state node before that one, so that a power loss in
  // between leaves it as it was: not there.
  uint16_t newv = uint16_t(file->current + 1);
  FfsNodeHeader t{};
  t.flags = FFS_NODE_TRUNC;
  t.version = newv;
  ffs_set_trunc_size(&t.kind, size);
  if (ffs_link_node(file, &t) == nullptr) return -1;
  file = ffs_find_file(part, id);
  if (file == nullptr) return -1;
  // Uses the same test as ffs_clean_files, so the committed count matches what it will find. With
  // nodes at 0, 4096 and 8192, a size of 5000 cuts one and leaves 2.
  uint32_t cut = 0;
  for (int32_t i = 0; i < node_count(file); ++i) {
    FfsNodeRef* r = node_at(file, i);
    if (kind_of(r) == FFS_NODE_DATA && r->kind.c >= size) ++cut;
  }
  uint32_t count = file->ndata > cut ? file->ndata - cut : 0;
  // A truncation left behind at current + 1 would become valid with the next sync and cut the file
  // after all.
  if (!ffs_sync_file_count(file, file->lowest, newv, count)) {
    // Not committed: take the truncation back.
    file = ffs_find_file(part, id);
    if (file != nullptr) {
      for (int32_t i = node_count(file) - 1; i >= 0; --i) {
        FfsNodeRef* r = node_at(file, i);
        if (kind_of(r) == FFS_NODE_TRUNC && r->version == newv) {
          ffs_drop_node(file, i);
          break;
        }
      }
    }
    return -1;
  }
  file = ffs_find_file(part, id);
  if (file == nullptr) return -1;
  file->flags &= uint16_t(~FFS_FF_USABLE);
  ffs_clean_files(part);
  file = ffs_find_file(part, id);
  return (file != nullptr && (file->flags & FFS_FF_USABLE)) ? 0 : -1;
}

// Copies the content into fresh nodes of one version, commits them as the whole file, then deletes
// the old ones. Success returns the file size.
uint32_t ffs_rewrite_file(FfsFile* file, uint16_t version) {
  FfsPartition* part = file->part;
  uint32_t id = file->id;
  uint32_t size = file->size;
  auto* buf = static_cast<uint8_t*>(std::malloc(FFS_NODE_DATA_MAX));
  if (buf == nullptr) return 0;
  uint32_t done = 0;
  uint32_t nodes = 0;
  while (done < size) {
    uint32_t n = size - done < FFS_NODE_DATA_MAX ? size - done : FFS_NODE_DATA_MAX;
    file = ffs_find_file(part, id);
    if (file == nullptr || ffs_read_file(file, buf, done, n) != int32_t(n)) break;
    if (part->free < kMinFreeForWrite) break;
    FfsNodeHeader h{};
    h.version = version;
    ffs_add_node_data(file, &h, buf, n);
    h.kind.c = done;
    if (ffs_link_node(file, &h) == nullptr) break;
    ++nodes;
    done += n;
  }
  std::free(buf);
  file = ffs_find_file(part, id);
  if (file == nullptr || done < size) return done;
  // Linking has counted the new nodes on top of the old; the old total comes back if the sync
  // fails.
  uint32_t all = file->ndata;
  file->ndata = nodes;
  if (!ffs_sync_file_count(file, version, version, nodes)) {
    file = ffs_find_file(part, id);
    if (file != nullptr) file->ndata = all;
    return 0;
  }
  file = ffs_find_file(part, id);
  if (file == nullptr) return 0;
  // The first state node carried the old current as its own version. This one carries the new
  // version, which ffs_clean_files prefers.
  ffs_sync_file_count(file, version, version, nodes);
  file = ffs_find_file(part, id);
  if (file == nullptr) return 0;
  // The old nodes can go now that no count includes them. Walking backwards keeps the indexes
  // still to be visited valid.
  for (int32_t i = node_count(file) - 1; i >= 0; --i) {
    FfsNodeRef* r = node_at(file, i);
    if (kind_of(r) != FFS_NODE_STATE && r->version != version) ffs_drop_node(file, i);
  }
  file->changes = 0;
  return done;
}

// Stores the part of a data node inside [from, to) as a new node, valid from the next sync, and
// returns its stored length. For 4096 bytes at 4096, the range 5000 to 6000 reads 1000 bytes from
// offset 904.
uint32_t ffs_rewrite_node(FfsFile* file, const FfsNodeRef* ref, uint32_t from, uint32_t to) {
  if (kind_of(ref) != FFS_NODE_DATA) return 0;
  FfsNodeRef copy = *ref;
  uint32_t o = copy.kind.c;
  uint32_t a = from > o ? from : o;
  uint32_t b = to < o + copy.kind.a ? to : o + copy.kind.a;
  if (a >= b) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(b - a));
  if (buf == nullptr) return 0;
  uint32_t stored = 0;
  if (ffs_read_node_data(&copy, buf, a - o, b - a) == int32_t(b - a)) {
    FfsPartition* part = file->part;
    uint32_t id = file->id;
    FfsNodeHeader h{};
    h.version = uint16_t(file->current + 1);
    ffs_add_node_data(file, &h, buf, b - a);
    h.kind.c = a;
    if (ffs_link_node(file, &h) != nullptr) {
      file = ffs_find_file(part, id);
      if (file != nullptr) file->flags |= FFS_FF_CHANGED;
      stored = h.kind.b;
    }
  }
  std::free(buf);
  return stored;
}
