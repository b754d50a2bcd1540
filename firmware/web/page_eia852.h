// What the CEA-852 configuration pages share: the pages themselves are
// page_eia852dev (the router's own CEA-852 device), page_eia852serv (its
// configuration server and channel), page_eia852chlist (the channel's
// member list), page_eia852member (the list's member editor) and
// page_eia852stats (one member's statistics).  Here: the statistics texts
// and the state pictures the pages and the statistics menu show, and the
// helpers the pages of the group use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "firmware/cnip/cnip_cc_rtr.h"
#include "firmware/web/webtmpl.h"

// The twenty values of a statistics record the pages show, each "%u" or
// "unknown" (0xFFFFFFFF) in an 11-byte slot, in the order of the pages'
// rows from "Seconds since cleared" to "Multi-cast Packets sent".
constexpr int CNIP_STAT_TEXTS = 20;
constexpr size_t CNIP_STAT_SLOT = 11;
void CnipStat2String(const cnip_stat* stat, char* buffer);
// The text of the time the statistics were cleared ("unknown" while the
// seconds since are unknown).
void CnipStatClearText(const cnip_stat* stat, char* buffer, size_t size);

// After the server's channel 0 took a new authentication: the router's
// own device takes the channel's MD5 flag and secret, so that it signs as
// its channel does.  When the device cannot take them the channel gets the
// old ones back (the two never disagree).  Null, or the server page's
// error text.
struct cnip_cs_ctx;
struct cnip_cs_chnl_info;
const char* eia852serv_device_auth(cnip_cs_ctx* cs, cnip_ccrtr_inst* device, const cnip_cs_chnl_info* old_chnl);

// The members a page of the channel list shows.
constexpr int WEB_CHLIST_ROWS = 20;

// What the channel list shows besides its rows (the list and its member
// editor fill it).
struct ListRequest {
  int page;              // -1: the last page
  const char* message;
  uint32_t edit_uid;     // the member whose row is edited, 0 none
  uint32_t nat_uid;      // a member of the NAT group whose router is edited, 0 none
  bool add;              // an empty edit row for a new device
  bool assign;           // the selected members form a new NAT group
  const char* name;      // posted texts shown in an edit row (null: the stored ones)
  const char* ip;
  const char* port;
  const uint32_t* selected;  // zero-terminated
};

// The status picture and text of a member's configuration state.
struct CfgStateDescription {
  const char* image;
  const char* text;
};
extern const CfgStateDescription cfgstate_description[6];
const CfgStateDescription& cfgstate_of(uint32_t cfg_state, uint16_t flags);

// The rows of a CEA-852 device's statistics table, from the seconds since
// the clear to the Update and Clear buttons: 21 values (%s), the first
// CnipStat2String text, CnipStatClearText's, then the other nineteen.  The
// router's own statistics page and a channel member's statistics show it.
#define WEB_EIA852_STAT_ROWS \
    "<tr><td class=\"tabhead2\" width=\"250\">Seconds since cleared</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Date/Time of clear (GMT)</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">No. of members</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Bytes received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Bytes sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Bytes sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Bytes received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets data sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">IP Packets data received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">LT Stale packets</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">RFC Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">RFC Packets received</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Avg. aggregation to IP</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Avg. aggregation from IP</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">UDP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">TCP Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td class=\"tabhead2\">Multi-cast Packets sent</td><td>%s</td></tr>\n" \
    "<tr><td></td><td><input type=\"submit\" name=\"update\" value=\"Update\">\n" \
    "<input type=\"submit\" name=\"clear\" value=\"Clear\"></td></tr>\n"

// ---- for the pages of the group -----------------------------------------------------
namespace eia852 {

constexpr char kNoMemory[] = "Error: Not enough memory";
constexpr char kInternalError[] = "Error: Internal error";
// The router's own CEA-852 device could not be read or did not take a
// change.
constexpr char kLocalAccess[] = "Error: Could not access locale client!";
constexpr char kLocalUpdate[] = "Error: Could not update locale client!";
constexpr uint16_t kSntpPort = 123;

inline const char* sel(bool on) { return on ? "selected" : ""; }
bool parse_ip(const char* text, uint32_t* addr);
// The address as text, empty for 0.
void ip_or_empty(uint32_t addr, char out[16]);
// The address as text ("10.1.0.7"); out.
char* web_ip_text(uint32_t addr, char out[16]);
// "address:port", empty without an address.
void sntp_text(uint32_t ip, uint16_t port, char out[32]);
// A hidden number of a form (a UID): 0 when it is empty; false when it is
// there and not a decimal that fits 32 bits.
bool hidden_uint(const char* text, uint32_t* value);

// Texts written into a page, escaped and freed together.  The texts must
// outlive the record: one with nothing to escape is used where it lies.
class Escaped {
 public:
  explicit Escaped(std::initializer_list<const char*> texts);
  ~Escaped();
  Escaped(const Escaped&) = delete;
  Escaped& operator=(const Escaped&) = delete;
  bool ok() const { return ok_; }
  const char* operator[](size_t i) const { return i < kMax && out_[i] != nullptr ? out_[i] : ""; }

 private:
  static constexpr size_t kMax = 8;  // more texts: not ok
  // The escaped texts in new memory, owned here.
  std::array<const char*, kMax> out_{};
  std::array<char*, kMax> owned_{};
  bool ok_ = true;
};

// The MD5 fields of the device and server pages: what they ask for, with
// the three messages.  An empty secret keeps the stored one.
struct Md5Choice {
  bool on;
  bool new_secret;
  uint8_t secret[16];
};
void check_md5(WebErrors* e, const char* auth, const char* secret, bool was_on, Md5Choice* out);

}  // namespace eia852
