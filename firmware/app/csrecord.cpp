/*
 * Carries the configuration server's settings between the running server and a ServerSettings
 * record. A record is filled by CsCfgRead, edited through small helpers that keep its member array
 * dense, tested by CsCfgCheck against the server's own address rule, and put by CsCfgWrite, which
 * changes what differs and then flushes the stores. CsCfgOpen prepares a server context
 * beforehand, seeing to it that there is a channel 0 with the router's own member in it.
 */
#include "firmware/app/csrecord.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cs.h"
#include "firmware/cnip/cnip_cs_chnl.h"
#include "firmware/util/timeh.h"

namespace {

// How long a put waits for each of the server's stores to reach the flash.
constexpr uint32_t kFlushMs = 30000;
// The member flags a record carries; update_member leaves the server's other flag bits as they
// are.
constexpr uint16_t kMemberFlags = CNIP_CSDEV_AUTO | CNIP_CSDEV_LOCAL;

bool local(const CsMemberEntry& m) { return (m.flags & CNIP_CSDEV_LOCAL) != 0; }

// Keeps up to 15 characters and fills the rest of the 16 bytes with zeros, so the result is
// terminated: a 20-character name loses its last 5.
void take_name(char* dst, const char* src) {
  std::memset(dst, 0, 16);
  std::memcpy(dst, src, strnlen(src, 15));
}

// The members of channel 0 as the server has them.
int read_members(cnip_cs_ctx* cs, ServerSettings* s) {
  cnip_cs_member_index* list = nullptr;
  if (cnip_cs_chnl_index_get(cs, 0, &list) < 0 || list == nullptr) return -1;
  int r = 0;
  s->count = 0;
  for (uint32_t i = 0; i < list->count && r == 0; ++i) {
    cnip_cs_member_info m{};
    // A list that does not fit fails the whole read. A shortened copy must not get out, since
    // put_members deletes the members a copy lacks.
    if (cnip_cs_member_get(cs, list->entries[i].uid, &m) < 0 || s->count >= CSCFG_MEMBERS) {
      r = -1;
      break;
    }
    CsMemberEntry& e = s->members[s->count++];
    e.uid = m.uid;
    e.ip = m.ip;
    e.port = m.port;
    e.nat_ip = m.nat_ip;
    e.nat_port = m.nat_port;
    e.flags = uint16_t(m.flags & kMemberFlags);
    e.disabled = m.cfg_state == CNIP_CS_CFG_DISABLED ? 1 : 0;
    take_name(e.name, m.name);
  }
  cnip_cs_chnl_index_free(list);
  return r;
}

bool same_address(const CsMemberEntry& e, const cnip_cs_member_info& m) {
  return e.ip == m.ip && e.port == m.port && e.nat_ip == m.nat_ip;
}

int add_member(cnip_cs_ctx* cs, const CsMemberEntry& e) {
  cnip_cs_member_info m{};
  m.ip = e.ip;
  m.port = e.port;
  m.nat_ip = e.nat_ip;
  m.nat_port = e.nat_port;
  m.flags = uint16_t(e.flags & CNIP_CSDEV_AUTO);
  take_name(m.name, e.name);
  if (cnip_cs_member_add(cs, 0, &m) < 0) return -1;
  // Uses the uid that the add has to leave in m. If this step fails the member exists already; a
  // repeated put without replace finds it by its address and disables it then.
  if (e.disabled && cnip_cs_member_enable(cs, m.uid, 0) < 0) return -1;
  return 0;
}

// A member the server has, made as the entry says.
int update_member(cnip_cs_ctx* cs, const CsMemberEntry& e, cnip_cs_member_info& m) {
  const bool name_differs = std::strncmp(e.name, m.name, 16) != 0;
  if (local(e)) {
    // The router's own keeps its address: only its name is the copy's.
    if (name_differs) {
      take_name(m.name, e.name);
      m.nat_port = 0;
      m.cr = nullptr;
      if (cnip_cs_member_set(cs, &m) < 0) return -1;
    }
    return 0;
  }
  const uint16_t nat_port = m.nat_port;
  // The server is called only for a difference, so putting an unchanged member again writes
  // nothing.
  if (name_differs || !same_address(e, m) || e.nat_port != nat_port || e.flags != (m.flags & kMemberFlags)) {
    m.ip = e.ip;
    m.port = e.port;
    m.nat_ip = e.nat_ip;
    m.nat_port = e.nat_port;
    m.flags = uint16_t((m.flags & ~kMemberFlags) | e.flags);
    take_name(m.name, e.name);
    m.cr = nullptr;
    if (cnip_cs_member_set(cs, &m) < 0) return -1;
  }
  const bool disabled = m.cfg_state == CNIP_CS_CFG_DISABLED;
  if (disabled != (e.disabled != 0) && cnip_cs_member_enable(cs, m.uid, e.disabled ? 0 : 1) < 0) return -1;
  return 0;
}

int put_members(cnip_cs_ctx* cs, const ServerSettings& s) {
  cnip_cs_member_index* list = nullptr;
  if (cnip_cs_chnl_index_get(cs, 0, &list) < 0 || list == nullptr) return -1;
  const uint32_t n = list->count;
  // One element more than needed: calloc may return null for a size of 0, which the check below
  // would take for a lack of memory.
  auto* now = static_cast<cnip_cs_member_info*>(std::calloc(n + 1, sizeof(cnip_cs_member_info)));
  auto* taken = static_cast<int32_t*>(std::calloc(s.count + 1, sizeof(int32_t)));  // entry -> index in now, -1
  auto* claimed = static_cast<bool*>(std::calloc(n + 1, sizeof(bool)));
  int r = now != nullptr && taken != nullptr && claimed != nullptr ? 0 : -1;
  for (uint32_t i = 0; i < n && r == 0; ++i) {
    if (cnip_cs_member_get(cs, list->entries[i].uid, &now[i]) < 0) r = -1;
  }
  cnip_cs_chnl_index_free(list);
  if (r == 0) {
    for (uint32_t k = 0; k < s.count; ++k) taken[k] = -1;
    // The router's own by its flag; the others by UID, or by address when
    // the change added them (again, after a put cut short).
    for (uint32_t k = 0; k < s.count; ++k) {
      const CsMemberEntry& e = s.members[k];
      for (uint32_t i = 0; i < n && taken[k] < 0; ++i) {
        if (claimed[i]) continue;
        const bool own = (now[i].flags & CNIP_CSDEV_LOCAL) != 0;
        // The local entry takes the local member. Other entries match by a non-zero UID; with
        // replace they do not match at all, so the old members are deleted and the copy's are
        // added anew.
        if (local(e) ? own : !own && !s.replace && e.uid != 0 && e.uid == now[i].uid) {
          taken[k] = int32_t(i);
          claimed[i] = true;
        }
      }
    }
    // This is a second pass because the UID matches have to be claimed first: otherwise an entry
    // matched by address could take a member that a later entry names by its UID.
    for (uint32_t k = 0; k < s.count; ++k) {
      const CsMemberEntry& e = s.members[k];
      if (taken[k] >= 0 || local(e) || s.replace) continue;
      for (uint32_t i = 0; i < n && taken[k] < 0; ++i) {
        if (!claimed[i] && !(now[i].flags & CNIP_CSDEV_LOCAL) && same_address(e, now[i])) {
          taken[k] = int32_t(i);
          claimed[i] = true;
        }
      }
    }
    // Deletions come before the additions, so an added entry can use a place or an address that a
    // deleted member held.
    for (uint32_t i = 0; i < n && r == 0; ++i) {
      if (!claimed[i] && !(now[i].flags & CNIP_CSDEV_LOCAL) && cnip_cs_member_del(cs, now[i].uid) < 0) r = -1;
    }
    for (uint32_t k = 0; k < s.count && r == 0; ++k) {
      const CsMemberEntry& e = s.members[k];
      if (taken[k] >= 0) {
        r = update_member(cs, e, now[taken[k]]);
      } else if (!local(e)) {
        r = add_member(cs, e);
      }
    }
  }
  std::free(now);
  std::free(taken);
  std::free(claimed);
  return r;
}

// The channel's member at the router's own address and port; 0 when none.
uint32_t find_own_member(cnip_cs_ctx* cs, uint32_t first, uint32_t ip, uint16_t port, cnip_cs_member_info* m) {
  // Walks the channel from its first member; on a match m keeps that member's record for the
  // caller.
  if (first == 0 || cnip_cs_member_get(cs, first, m) < 0) return 0;
  for (;;) {
    if (m->ip == ip && m->port == port) return m->uid;
    if (cnip_cs_member_get_next(cs, m->uid, 1, m) < 0 || m->uid == 0) return 0;
  }
}

}  // namespace

CsMemberEntry* CsCfgMember(ServerSettings* s, uint32_t uid) {
  // Entries added but not yet put share UID 0, so it identifies none of them.
  if (uid == 0) return nullptr;
  for (uint32_t i = 0; i < s->count; ++i) {
    if (s->members[i].uid == uid) return &s->members[i];
  }
  return nullptr;
}

CsMemberEntry* CsCfgLocal(ServerSettings* s) {
  for (uint32_t i = 0; i < s->count; ++i) {
    if (local(s->members[i])) return &s->members[i];
  }
  return nullptr;
}

CsMemberEntry* CsCfgAdd(ServerSettings* s) {
  if (s->count >= CSCFG_MEMBERS) return nullptr;
  CsMemberEntry* m = &s->members[s->count++];
  *m = CsMemberEntry{};
  return m;
}

void CsCfgRemove(ServerSettings* s, CsMemberEntry* m) {
  // A pointer outside the used entries changes nothing. Otherwise the later entries move down by
  // one: of 4 entries, removing index 1 moves 2 and clears slot 3. Pointers the caller holds to
  // later entries then show other members.
  const ptrdiff_t i = m - s->members;
  if (i < 0 || uint32_t(i) >= s->count) return;
  std::memmove(m, m + 1, sizeof *m * (s->count - uint32_t(i) - 1));
  --s->count;
  s->members[s->count] = CsMemberEntry{};
}

// Builds a scratch channel from the router's own address and the entries accepted so far and tests
// each further entry against it, so of two that clash the later one is reported. The index in at
// has a meaning only when an entry was refused; when the scratch memory cannot be had, at is not
// set.
int CsCfgCheck(const ServerSettings& s, const CsLocalAddress& own, uint32_t capacity, uint32_t* at) {
  // The channel as the server will hold it, for its own ambiguity rule.
  auto* devs = static_cast<cnip_devctx*>(std::calloc(s.count + 1, sizeof(cnip_devctx)));
  if (devs == nullptr) return CSCFG_TOO_MANY;
  cnip_chnl chnl{};
  chnl.devs = devs;
  devs[0].ip = own.ip;
  devs[0].port = own.port;
  devs[0].nat_ip = own.nat_ip;
  devs[0].flags = CNIP_CSDEV_LOCAL;
  // The router's own member takes one place of the capacity: with a capacity of 3, two other
  // entries fit and the third gives CSCFG_TOO_MANY.
  chnl.members = 1;
  int r = CSCFG_OK;
  for (uint32_t i = 0; i < s.count && r == CSCFG_OK; ++i) {
    const CsMemberEntry& m = s.members[i];
    if (local(m)) continue;
    *at = i;
    if (m.ip == 0 || m.port == 0) {
      r = CSCFG_NO_ADDRESS;
    } else if (chnl.members >= capacity) {
      r = CSCFG_TOO_MANY;
    } else if (cnip_chnl_check_address_ambiguity(&chnl, m.ip, m.port, m.nat_ip, nullptr) != nullptr) {
      r = CSCFG_AMBIGUOUS;
    } else {
      cnip_devctx& d = devs[chnl.members++];
      d.ip = m.ip;
      d.port = m.port;
      d.nat_ip = m.nat_ip;
      d.flags = m.flags;
    }
  }
  std::free(devs);
  return r;
}

// Collects failures as bits, 0 meaning none. A failed channel add does not stop it, but without a
// readable channel 0 there is nothing to put a member into, so it returns there.
int CsCfgOpen(cnip_cs_ctx* cs, const CsLocalAddress& own) {
  int failed = 0;
  cnip_cs_config cfg{};
  const bool no_channel = cnip_cs_config_get(cs, &cfg) < 0 || cfg.num_chnls == 0;
  if (no_channel && cnip_cs_chnl_add(cs, "default") < 0) failed |= CSCFG_OPEN_NO_DEFAULT;
  cnip_cs_chnl_info chnl{};
  if (cnip_cs_chnl_get(cs, 0, &chnl) < 0) return failed | CSCFG_OPEN_NO_CHANNEL;
  // The router's own member is the one at its own address: it is marked
  // as the local device; another member is never taken over.
  cnip_cs_member_info m{};
  if (chnl.members != 0 && find_own_member(cs, chnl.first_uid, own.ip, own.port, &m) != 0) {
    if (!(m.flags & CNIP_CSDEV_LOCAL)) {
      m.flags |= CNIP_CSDEV_LOCAL;
      if (cnip_cs_member_set(cs, &m) < 0) failed |= CSCFG_OPEN_NOT_MARKED;
    }
  } else {
    cnip_cs_member_info self{};
    self.flags = CNIP_CSDEV_LOCAL;
    self.ip = own.ip;
    self.port = own.port;
    self.nat_ip = own.nat_ip;
    std::snprintf(self.name, sizeof self.name, "local");
    if (cnip_cs_member_add(cs, 0, &self) < 0) failed |= CSCFG_OPEN_NOT_ADDED;
  }
  return failed;
}

int CsCfgRead(cnip_cs_ctx* cs, ServerSettings* out) {
  // The reads go into a heap record that is copied to out only after they have all succeeded, so a
  // failure leaves out untouched.
  auto* s = static_cast<ServerSettings*>(std::calloc(1, sizeof(ServerSettings)));
  if (s == nullptr) return -1;
  s->running = 1;
  s->settings_given = 1;
  s->members_given = 1;
  cnip_cs_config cfg{};
  const int r = cnip_cs_chnl_get(cs, 0, &s->channel) >= 0 && cnip_cs_config_get(cs, &cfg) >= 0 ? read_members(cs, s)
                                                                                                 : -1;
  s->flags = uint16_t(cfg.flags & CNIP_CS_API_FLAGS);
  if (r == 0) std::memcpy(out, s, sizeof *s);
  std::free(s);
  return r;
}

// Stops at the first failure with the earlier steps already done. For a record without replace, a
// repeated call compares with the server again and so does only what is left.
int CsCfgWrite(cnip_cs_ctx* cs, const ServerSettings& s) {
  cnip_cs_chnl_info c{};
  cnip_cs_config cfg{};
  if (cnip_cs_chnl_get(cs, 0, &c) < 0 || cnip_cs_config_get(cs, &cfg) < 0) return -1;
  if (s.settings_given) {
    // The channel's settings; the rest of its record is the server's.
    const cnip_cs_chnl_info& w = s.channel;
    const bool differs = c.md5 != w.md5 || c.cto != w.cto || std::memcmp(c.ts_ip, w.ts_ip, sizeof c.ts_ip) != 0 ||
                         std::memcmp(c.ts_port, w.ts_port, sizeof c.ts_port) != 0 ||
                         std::memcmp(c.secret, w.secret, sizeof c.secret) != 0 ||
                         std::strncmp(c.name, w.name, sizeof c.name) != 0;
    if (differs) {
      c.md5 = w.md5;
      c.cto = w.cto;
      std::memcpy(c.ts_ip, w.ts_ip, sizeof c.ts_ip);
      std::memcpy(c.ts_port, w.ts_port, sizeof c.ts_port);
      std::memcpy(c.secret, w.secret, sizeof c.secret);
      std::memcpy(c.name, w.name, sizeof c.name);
      if (cnip_cs_chnl_set(cs, 0, &c) < 0) return -1;
    }
    if ((cfg.flags & CNIP_CS_API_FLAGS) != s.flags) {
      cfg.flags = uint16_t((cfg.flags & ~CNIP_CS_API_FLAGS) | (s.flags & CNIP_CS_API_FLAGS));
      if (cnip_cs_config_set(cs, &cfg) < 0) return -1;
    }
  }
  if (s.members_given && put_members(cs, s) != 0) return -1;
  // Reached even when nothing differed, so a result of 0 means that the flush succeeded in that
  // case too.
  return cnip_cs_flush(cs, uint32_t(time_ms_to_ticks(kFlushMs))) == 0 ? 0 : -1;
}
