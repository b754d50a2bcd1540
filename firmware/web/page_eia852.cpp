/*
 * Turns CEA-852 values into page text and checks what the forms post back. Statistics, addresses
 * and states are written into buffers the caller owns, while Escaped keeps its escaped copies
 * until it is destroyed. Form checks report bad input by a false return or an entry in WebErrors,
 * so a page can test its fields before it stores them. One function changes settings: it copies
 * the server channel's authentication to the router's own device and puts the channel back when
 * that fails.
 */
#include "firmware/web/page_eia852.h"

#include <cstdlib>
#include <cstring>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/cnip/cnip_cs.h"
#include "firmware/util/iph.h"
#include "firmware/util/ui.h"
#include "firmware/web/webtmpl.h"

// cfgstate_of picks entries by position, so the order here must match its indexes.
const CfgStateDescription cfgstate_description[6] = {
    {"sym_cross.gif", "unregistered"},   {"sym_quest.gif", "not contacted"}, {"sym_check.gif", "registered"},
    {"sym_excla.gif", "not responding"}, {"sym_nonat.gif", "no ext. NAT"},   {"sym_disab.gif", "disabled"},
};

// The flags count for a disabled member alone; a state without a case of its own shows as "not
// responding".
const CfgStateDescription& cfgstate_of(uint32_t cfg_state, uint16_t flags) {
  switch (cfg_state) {
    case CNIP_CS_CFG_UNREGISTERED: return cfgstate_description[0];
    case CNIP_CS_CFG_NOT_CONTACTED: return cfgstate_description[1];
    case CNIP_CS_CFG_REGISTERED: return cfgstate_description[2];
    case CNIP_CS_CFG_DISABLED:
      return (flags & CNIP_CSDEV_NO_EXTNAT) ? cfgstate_description[4] : cfgstate_description[5];
    default: return cfgstate_description[3];
  }
}

void CnipStat2String(const cnip_stat* stat, char* buffer) {
  static constexpr int kWords[CNIP_STAT_TEXTS] = {
      CNIP_STW_SECS_CLEARED, CNIP_STW_MEMBERS,    CNIP_STW_LT_RCVD,    6,
      CNIP_STW_LT_SENT,      8,                   CNIP_STW_IP_SENT,    CNIP_STW_IP_BYTES_SENT,
      CNIP_STW_IP_RCVD,      CNIP_STW_IP_BYTES_RCVD, CNIP_STW_IP_DATA_SENT, CNIP_STW_IP_DATA_RCVD,
      CNIP_STW_LT_STALE,     CNIP_STW_RFC_SENT,   CNIP_STW_RFC_RCVD,   CNIP_STW_AGG_TO_IP,
      CNIP_STW_AGG_FROM_IP,  CNIP_STW_UDP_SENT,   CNIP_STW_TCP_SENT,   CNIP_STW_MCAST_SENT,
  };
  for (int i = 0; i < CNIP_STAT_TEXTS; ++i) {
    const uint32_t v = stat->body[kWords[i]];
    // Text i starts at i * 11, so the caller's buffer needs 20 * 11 = 220 bytes; a slot holds ten
    // digits and the terminator.
    char* slot = buffer + size_t(i) * CNIP_STAT_SLOT;
    if (v == CNIP_STAT_UNKNOWN) {
      snprintfz(slot, CNIP_STAT_SLOT, "unknown");
    } else {
      snprintfz(slot, CNIP_STAT_SLOT, "%u", unsigned(v));
    }
  }
}

void CnipStatClearText(const cnip_stat* stat, char* buffer, size_t size) {
  if (stat->body[CNIP_STW_SECS_CLEARED] == CNIP_STAT_UNKNOWN) {
    strncpyz(buffer, "unknown", size);
    return;
  }
  // Seconds since 1900 to seconds since 1970.
  web_ctime(stat->body[CNIP_STW_CLEAR_TIME] + 2085978496u, buffer, size);
}

const char* eia852serv_device_auth(cnip_cs_ctx* cs, cnip_ccrtr_inst* device, const cnip_cs_chnl_info* old_chnl) {
  using eia852::kLocalAccess;
  using eia852::kLocalUpdate;

  cnip_cs_chnl_info chnl{};
  cnip_dc own{};
  const char* failure = nullptr;
  if (cnip_cs_chnl_get(cs, 0, &chnl) < 0 || device == nullptr || cnip_ccrtr_config_get(device, &own) != 0) {
    failure = kLocalAccess;
  } else {
    // Replaces the MD5 bit alone; the device's other flags keep their values.
    own.dev_flags = uint8_t((own.dev_flags & ~CNIP_DEV_MD5) | ((chnl.md5 & 1) ? CNIP_DEV_MD5 : 0));
    std::memcpy(own.secret, chnl.secret, sizeof own.secret);
    if (cnip_ccrtr_config_set(device, &own) != 0) failure = kLocalUpdate;
  }
  // The channel is read again and just its flag and secret are put back, so the other current
  // fields survive. A null device also ends here.
  if (failure != nullptr && cnip_cs_chnl_get(cs, 0, &chnl) >= 0) {
    chnl.md5 = old_chnl->md5;
    std::memcpy(chnl.secret, old_chnl->secret, sizeof chnl.secret);
    cnip_cs_chnl_set(cs, 0, &chnl);
  }
  return failure;
}

namespace eia852 {

bool parse_ip(const char* text, uint32_t* addr) { return ui_get_ip_addr(text, addr) == 0; }

void ip_or_empty(uint32_t addr, char out[16]) {
  if (addr == 0) {
    out[0] = '\0';
    return;
  }
  web_ip_text(addr, out);
}

char* web_ip_text(uint32_t addr, char out[16]) {
  char* o = out;
  // High byte first: 0x0A010007 gives 10, 1, 0 and 7. The longest text, 15 characters, fills out
  // with its terminator.
  for (int shift = 24; shift >= 0; shift -= 8) {
    web_uint_text((addr >> shift) & 0xFF, o);
    o += std::strlen(o);
    if (shift != 0) *o++ = '.';
  }
  *o = '\0';
  return out;
}

void sntp_text(uint32_t ip, uint16_t port, char out[32]) {
  if (ip == 0) {
    strncpyz(out, "none", 32);
    return;
  }
  char a[16];
  iph_iptostr(ip, a, sizeof a);
  snprintfz(out, 32, "%s:%d", a, int(port != 0 ? port : kSntpPort));
}

bool hidden_uint(const char* text, uint32_t* value) {
  *value = 0;
  if (text[0] == '\0') return true;
  char* end = nullptr;
  unsigned long v = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and stops at the first non-digit, so "-1" and "12x" need these
  // tests.
  if (end == text || *end != '\0' || text[0] == '-' || v > 0xFFFFFFFFul) return false;
  *value = uint32_t(v);
  return true;
}

Escaped::Escaped(std::initializer_list<const char*> texts) {
  if (texts.size() > kMax) {
    ok_ = false;
    return;
  }
  size_t i = 0;
  for (const char* t : texts) {
    if (t == nullptr) t = "";
    if (std::strpbrk(t, "&<>\"'") == nullptr) {
      out_[i++] = t;
      continue;
    }
    owned_[i] = webhtmlesc(t);
    // A failed copy leaves a null entry, which operator[] reads as empty; callers must test ok()
    // before writing the page.
    if (owned_[i] == nullptr) ok_ = false;
    out_[i] = owned_[i];
    ++i;
  }
}

Escaped::~Escaped() {
  for (char* e : owned_) std::free(e);
}

void check_md5(WebErrors* e, const char* auth, const char* secret, bool was_on, Md5Choice* out) {
  *out = Md5Choice{};
  if (std::strcmp(auth, "off") == 0) {
    out->on = false;
    if (secret[0] != '\0') e->add("Cannot set MD5 secret with MD5 authentication disabled!");
    return;
  }
  out->on = true;
  if (secret[0] != '\0') {
    if (std::strlen(secret) > 47 || ui_get_hex_addr(secret, out->secret, sizeof out->secret) != 0) {
      e->add("MD5 secret invalid!");
    } else {
      out->new_secret = true;
    }
  } else if (!was_on) {
    // With MD5 already on, an empty secret raises no error and new_secret stays false.
    e->add("Cannot enable MD5 authentication without setting MD5 secret!");
  }
}

}  // namespace eia852
