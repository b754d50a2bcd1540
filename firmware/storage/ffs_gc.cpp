/*
 * One collection pass over a partition, steered by sector flags: the survey and the choice set
 * FFS_SF_ERASE and FFS_SF_GC, the file loop acts on nodes lying in such sectors, and the last step
 * erases those without live bytes. For each file it works through, the loop gathers the positions
 * of the data nodes for collect_file, which sorts them through the shared pointer g_gc_file and
 * looks for overlaps. Files are looked up again by id after node writes, because a pointer taken
 * before may be stale. One byte budget, space, limits the choice and both kinds of rewriting.
 */
#include "firmware/storage/ffs_gc.h"

#include <vector>

#include "firmware/storage/ffs_file.h"
#include "firmware/storage/ffs_node.h"

namespace {

// 256 KiB. With more space than this an unforced pass is choosier about sectors, and a whole-file
// rewrite must leave more than this over.
constexpr uint32_t kReserve = 0x40000;

// The file whose data nodes ffs_gc_sn_list_cmp orders.
FfsFile* g_gc_file = nullptr;

// Version decides and seq only breaks a tie: version 5, seq 1 is newer than version 4, seq 900. Of
// two nodes equal in both, neither is newer, so neither can cover the other.
bool newer(const FfsNodeRef* m, const FfsNodeRef* r) {
  return m->version > r->version || (m->version == r->version && m->seq > r->seq);
}

struct Piece {
  uint32_t from;
  uint32_t to;
};

}  // namespace

// Sorts node positions by start offset in the file, then by position, so that distinct entries do
// not compare equal. g_gc_file must already point at the file the positions belong to.
int ffs_gc_sn_list_cmp(const void* a, const void* b) {
  int32_t ia = *static_cast<const int32_t*>(a);
  int32_t ib = *static_cast<const int32_t*>(b);
  uint32_t oa = obuf_at<FfsNodeRef>(g_gc_file->nodes, ia)->kind.c;
  uint32_t ob = obuf_at<FfsNodeRef>(g_gc_file->nodes, ib)->kind.c;
  if (oa != ob) return oa < ob ? -1 : 1;
  return ia < ib ? -1 : (ia > ib ? 1 : 0);
}

namespace {

// Steps 4 and 5 for one file: overlap analysis of its data nodes, then the
// new state node and the removal of the nodes it made superfluous.
void collect_file(FfsPartition* part, uint32_t id, Obuf* list, bool forced, bool changed, int64_t* space) {
  FfsFile* f = ffs_find_file(part, id);
  if (f == nullptr) return;
  g_gc_file = f;
  // The sweep below needs this order: once a node starts at or behind the end of the examined one,
  // no later entry can overlap it.
  obuf_sort_buffer(list, ffs_gc_sn_list_cmp);
  int32_t nlist = int32_t(list->count);
  for (int32_t li = 0; li < nlist; ++li) {
    f = ffs_find_file(part, id);
    if (f == nullptr) return;
    g_gc_file = f;
    int32_t idx = *obuf_at<int32_t>(list, li);
    FfsNodeRef r = *obuf_at<FfsNodeRef>(f->nodes, idx);
    uint32_t o = r.kind.c;
    uint32_t end = o + r.kind.a;
    std::vector<Piece> pieces;
    // Everything before cursor is settled. For a node at 0..1000 with newer ones at 100..300 and
    // 250..600, the cursor goes to 300, then 600, and the visible pieces are 0..100 and 600..1000,
    // so u is 2 and g is 500.
    uint32_t cursor = o;
    for (int32_t lj = 0; lj < nlist; ++lj) {
      if (lj == li) continue;
      const FfsNodeRef* m = obuf_at<FfsNodeRef>(f->nodes, *obuf_at<int32_t>(list, lj));
      uint32_t mo = m->kind.c;
      if (uint64_t(mo) + FFS_NODE_DATA_MAX < o) continue;  // begins too far before the point reached
      if (mo >= end) break;
      // A covered node can be passed over because the nodes covering it are newer still and hide
      // the same range.
      if (!newer(m, &r) || (m->flags & FFS_NREF_COVERED)) continue;
      uint32_t m1 = mo + m->kind.a;
      if (m1 <= cursor) continue;
      uint32_t m0 = mo > o ? mo : o;
      if (m0 > cursor) pieces.push_back({cursor, m0});
      cursor = m1 > cursor ? m1 : cursor;
      if (cursor >= end) break;
    }
    if (cursor < end) pieces.push_back({cursor, end});
    uint32_t u = uint32_t(pieces.size());
    uint64_t g = 0;
    for (const Piece& p : pieces) g += p.to - p.from;
    if (u == 0) {
      obuf_at<FfsNodeRef>(f->nodes, idx)->flags |= FFS_NREF_COVERED;
      continue;
    }
    if (u > 7 || g >= r.kind.a || int64_t(g) >= *space) continue;
    *space -= int64_t(g);
    // Pieces are rewritten only in an unforced pass and only if it pays: 500 visible bytes in 2
    // pieces give 500 + 56 + 84 = 640, so a node storing 600 bytes stays and one storing 2000 is
    // rewritten.
    if (forced || r.kind.b <= g + 28 * u + 84) continue;
    bool all = true;
    bool stop = false;
    for (uint32_t pi = 0; pi < u; ++pi) {
      f = ffs_find_file(part, id);
      if (f == nullptr) return;
      if (ffs_rewrite_node(f, &r, pieces[pi].from, pieces[pi].to) == 0) {
        all = false;
        if (pi + 1 == u) stop = true;
      }
    }
    f = ffs_find_file(part, id);
    if (f == nullptr) return;
    // Needs every piece on flash; after a partial failure the old node still holds bytes found
    // nowhere else.
    if (all) obuf_at<FfsNodeRef>(f->nodes, idx)->flags |= FFS_NREF_REWRITTEN;
    if (stop) break;
  }

  f = ffs_find_file(part, id);
  if (f == nullptr) return;
  // Count and version range leave out the marked nodes, so the state node describes the list as it
  // will be after the deletions.
  uint32_t count = 0;
  bool marked = false;
  bool any = false;
  uint16_t lo = 0xFFFF;
  uint16_t hi = 0;
  for (int32_t i = 0; i < int32_t(f->nodes->count); ++i) {
    const FfsNodeRef* n = obuf_at<FfsNodeRef>(f->nodes, i);
    uint16_t kind = n->flags & FFS_NODE_KIND;
    if (n->flags & (FFS_NREF_COVERED | FFS_NREF_REWRITTEN)) {
      marked = true;
      continue;
    }
    if (kind == FFS_NODE_DATA) ++count;
    if (kind == FFS_NODE_DATA || kind == FFS_NODE_TRUNC) {
      any = true;
      if (n->version < lo) lo = n->version;
      if (n->version > hi) hi = n->version;
    }
  }
  uint16_t newlo = (any && count > 0) ? lo : 0;
  uint16_t newcur = (any && hi > f->current) ? hi : f->current;
  if (!(changed || marked || newlo != f->lowest || newcur != f->current)) return;
  f->changes = 0;
  f->current = newcur;
  // The state node with the new count goes first; only then are the nodes
  // it no longer counts deleted, so that a power loss in between leaves a
  // complete file.
  bool ok = ffs_sync_file_count(f, newlo, newcur, count) != 0;
  f = ffs_find_file(part, id);
  if (f == nullptr) return;
  // Backwards, so that a removal does not shift positions still to be visited. If the state node
  // could not be written, the marks are taken off and the nodes stay.
  for (int32_t i = int32_t(f->nodes->count) - 1; i >= 0; --i) {
    FfsNodeRef* n = obuf_at<FfsNodeRef>(f->nodes, i);
    if (!(n->flags & (FFS_NREF_COVERED | FFS_NREF_REWRITTEN))) continue;
    if (ok) {
      ffs_drop_node(f, i);
    } else {
      n->flags &= uint16_t(~(FFS_NREF_COVERED | FFS_NREF_REWRITTEN));
    }
  }
  // ffs_drop_node does not touch ndata, unlike ffs_unlink_node, so the new count is set here.
  if (ok) f->ndata = count;
}

}  // namespace

// Returns the partition's free bytes, 0 if it is read-only or already collecting, or -1 if the
// candidate list cannot be built. FFS_PF_GC also keeps ffs_find_space from starting a nested pass,
// so every exit after it is set must clear it.
int32_t ffs_gc_run(FfsPartition* part, uint32_t forced) {
  if ((part->flags & FFS_PF_READONLY) || (part->flags & FFS_PF_GC)) return 0;
  part->flags |= FFS_PF_GC;
  Obuf* cand = obuf_create(sizeof(FfsSector*), 16);
  if (cand == nullptr) {
    part->flags &= ~FFS_PF_GC;
    return -1;
  }
  // 1. Survey.
  uint32_t free_bytes = 0;
  for (uint32_t i = 0; i < ffs_sector_count(part); ++i) {
    FfsSector* s = ffs_sector_at(part, i);
    if (s->flags & (FFS_SF_ERASING | FFS_SF_BAD)) continue;
    fda_lock(s->dev, 0);
    FfsStatusClass cls = ffs_classify_sector(s);
    fda_unlock(s->dev);
    if (cls == FfsStatusClass::Invalid) {
      s->flags |= FFS_SF_ERASE;
      continue;
    }
    if (cls != FfsStatusClass::Valid) {
      // Marked with errors (or unreadable): empty it, zero it, erase it.
      s->flags |= FFS_SF_GC | FFS_SF_ZEROFILL;
      continue;
    }
    s->dead_pct = s->size != 0 ? uint32_t(uint64_t(s->dead) * 100 / s->size) : 0;
    free_bytes += ffs_sector_free(s);
    // Keeps cand sorted by falling dead percentage, equal ones in survey order. The choice reads
    // it from the front, the search for move targets from the back.
    uint32_t pos = 0;
    while (pos < cand->count && (*obuf_at<FfsSector*>(cand, int32_t(pos)))->dead_pct >= s->dead_pct) ++pos;
    if (obuf_insert_obj(cand, &s, int32_t(pos)) == nullptr) {
      obuf_free(cand);
      part->flags &= ~FFS_PF_GC;
      return -1;
    }
  }

  // 2. Choice: at most three sectors.
  int64_t space = free_bytes;
  uint32_t k = 0;
  uint64_t move = 0;
  for (uint32_t i = 0; i < cand->count && k < 3; ++i) {
    FfsSector* c = *obuf_at<FfsSector*>(cand, int32_t(i));
    uint32_t own = ffs_sector_free(c);
    // Marked before this pass, for instance by ffs_scan: it takes one of the three places without
    // further tests.
    if (c->flags & FFS_SF_GC) {
      space = space > own ? space - own : 0;
      ++k;
      move += uint64_t(c->live) * 12 / 10;
      continue;
    }
    if (c->dead_pct <= 4) continue;
    // With space to spare, the required dead percentage rises by one per 16 KiB free, up to 80: 1
    // MiB free asks for 64 percent, and live bytes may not exceed dead ones.
    if (!forced && space > int64_t(kReserve)) {
      uint32_t limit = free_bytes / 16384 < 80 ? free_bytes / 16384 : 80;
      if (c->dead_pct < limit || c->live > c->dead) continue;
    }
    if (int64_t(c->live) > space) continue;
    // The sector's own free space is lost as a target. Live bytes are reckoned at 120 percent, and
    // the allowance halves with each sector taken: at k = 1 and s2 = 200000 the total must stay
    // below 100000.
    int64_t s2 = space > own ? space - own : 0;
    uint64_t b2 = move + uint64_t(c->live) * 12 / 10;
    if (c->live == 0 || int64_t(b2) < (s2 >> k)) {
      c->flags |= FFS_SF_GC;
      ++k;
      space = s2;
      move = b2;
    }
  }

  // 3. Files.
  part->gc_data_nodes = 0;
  for (uint32_t fi = 0; fi < part->files->count;) {
    FfsFile* f = obuf_at<FfsFile>(part->files, int32_t(fi));
    uint32_t id = f->id;
    if (f->ndata == 0) {
      ++fi;
      continue;
    }
    part->gc_data_nodes += f->ndata;
    if ((f->flags & FFS_FF_CHANGED) || (!forced && k == 0 && f->changes < free_bytes / 65536 + 2)) {
      ++fi;
      continue;
    }
    bool changed = false;
    if (!forced) {
      uint64_t need = uint64_t(f->size) + f->size / 4096 * 28;
      uint64_t decoded = 0;
      for (uint32_t i = 0; i < f->nodes->count; ++i) {
        const FfsNodeRef* n = obuf_at<FfsNodeRef>(f->nodes, int32_t(i));
        if ((n->flags & FFS_NODE_KIND) == FFS_NODE_DATA) decoded += n->kind.a;
      }
      bool fragmented = f->ndata > 4 && decoded / f->ndata <= 63;
      bool renumber = (f->current - f->lowest > 32) || (f->current > 16000 && f->lowest == 0) ||
                      (f->current > 32000 && f->lowest != 0);
      if (need + kReserve < uint64_t(space > 0 ? space : 0) && (fragmented || renumber)) {
        space -= int64_t(need);
        // Either value lies outside lowest..current: 0 is below a nonzero lowest, current + 1 is
        // above the range.
        uint16_t v = f->lowest != 0 ? 0 : uint16_t(f->current + 1);
        uint32_t size = f->size;
        uint32_t done = ffs_rewrite_file(f, v);
        f = ffs_find_file(part, id);
        if (f == nullptr) continue;
        if (done == size) {
          fi = uint32_t(obuf_obj_index(part->files, f)) + 1;
          continue;
        }
      }
    }
    Obuf* list = obuf_create(sizeof(int32_t), 16);
    if (list == nullptr) {
      ++fi;
      continue;
    }
    bool removed = false;
    for (int32_t ni = 0; ni < int32_t(f->nodes->count);) {
      FfsNodeRef* r = obuf_at<FfsNodeRef>(f->nodes, ni);
      uint16_t kind = r->flags & FFS_NODE_KIND;
      if ((kind == FFS_NODE_DATA || kind == FFS_NODE_TRUNC) && r->version < f->lowest) {
        ffs_unlink_node(f, ni);
        changed = true;
        continue;
      }
      // The survey found this sector invalid, so the whole file goes, not just the one node.
      if (r->sector->flags & FFS_SF_ERASE) {
        ffs_remove_file(part, id);
        removed = true;
        break;
      }
      if (r->sector->flags & FFS_SF_GC) {
        // Starts with the least dead sector and stops before index 0, the one with the highest
        // dead percentage, which is never offered as a target.
        for (int32_t d = int32_t(cand->count) - 1; d >= 1; --d) {
          FfsSector* dst = *obuf_at<FfsSector*>(cand, d);
          if (dst == r->sector || (dst->flags & FFS_SF_ERASE)) continue;
          if (!forced && (dst->flags & FFS_SF_GC)) continue;
          if (ffs_sector_free(dst) <= 27) continue;
          // The move updates the reference it is given, so it gets a copy that enters the list
          // only on success. If the node does not fit dst, ffs_find_space may pick another sector.
          FfsNodeRef moved = *r;
          if (ffs_move_node(part, &moved, dst) != 0) {
            *obuf_at<FfsNodeRef>(f->nodes, ni) = moved;
            ++f->changes;
            changed = true;
            break;
          }
        }
      }
      // Positions already listed stay valid, since ffs_unlink_node above removes only at ni,
      // behind them.
      if (kind == FFS_NODE_DATA) obuf_add_obj(list, &ni);
      ++ni;
    }
    if (removed) {
      obuf_free(list);
      continue;  // fi now names the next file
    }
    collect_file(part, id, list, forced != 0, changed, &space);
    obuf_free(list);
    f = ffs_find_file(part, id);
    fi = f != nullptr ? uint32_t(obuf_obj_index(part->files, f)) + 1 : fi;
  }

  // 6. Erase what is empty.
  for (uint32_t i = 0; i < ffs_sector_count(part); ++i) {
    FfsSector* s = ffs_sector_at(part, i);
    if (s->flags & (FFS_SF_ERASING | FFS_SF_BAD)) continue;
    // A marked sector that still has live bytes, such as those of a skipped file, keeps its mark
    // for a later pass.
    if ((s->flags & (FFS_SF_ERASE | FFS_SF_GC)) && s->live == 0) {
      s->flags &= uint16_t(~(FFS_SF_ERASE | FFS_SF_GC));
      ffs_erase_sector(part, s);
    }
  }
  obuf_free(cand);
  part->flags &= ~FFS_PF_GC;
  return int32_t(part->free);
}
