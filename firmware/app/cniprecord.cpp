/*
 * Checks an IP record, or mends it, working on nothing but the record passed in. CnipCfgCheck
 * collects the broken rules as bits, while the two fit functions put a guessed value in place of a
 * bad one. The netmask has to be fitted before the gateway, whose check and guess both depend on
 * it.
 */
#include "firmware/app/cniprecord.h"

#include "firmware/util/iph.h"

namespace {

bool host(uint32_t a) { return iph_verify_ip_addr(a) != 0; }

}  // namespace

uint16_t CnipDevPort(const CnipConfigRecord& cfg) {
  return (cfg.flags & CNIPCFG_OWN_DEV_PORT) ? cfg.dev_port : CNIP_DEV_PORT_DEFAULT;
}

uint16_t CnipCsPort(const CnipConfigRecord& cfg) {
  return (cfg.flags & CNIPCFG_OWN_CS_PORT) ? cfg.cs_port : CNIP_CS_PORT_DEFAULT;
}

bool CnipCfgAutomatic(const CnipConfigRecord& cfg) { return (cfg.flags & (CNIPCFG_BOOTP | CNIPCFG_DHCP)) != 0; }

uint32_t CnipCfgCheck(const CnipConfigRecord& c, uint32_t rules) {
  uint32_t bad = 0;
  // Static values left over in a DHCP or BOOTP record raise no bits.
  if (!CnipCfgAutomatic(c)) {
    if (!host(c.ip)) bad |= CNIPCFG_BAD_IP;
    if (iph_is_bcast_addr(c.ip, c.netmask)) bad |= CNIPCFG_BAD_BROADCAST;
    if (!iph_verify_netmask(c.ip, c.netmask)) bad |= CNIPCFG_BAD_NETMASK;
    if (!iph_verify_gateway(c.gateway, c.ip, c.netmask)) bad |= CNIPCFG_BAD_GATEWAY;
    const uint32_t dns_bits[3] = {CNIPCFG_BAD_DNS1, CNIPCFG_BAD_DNS2, CNIPCFG_BAD_DNS3};
    for (int k = 0; k < 3; ++k) {
      if (c.dns[k] != 0 && !host(c.dns[k])) bad |= dns_bits[k];
    }
  }
  if (c.nat_ip != 0 && !host(c.nat_ip)) bad |= CNIPCFG_BAD_NAT;
  if (c.mcast_cnt != 0 && c.mcast_ip != 0 && !iph_verify_mcast_addr(c.mcast_ip)) bad |= CNIPCFG_BAD_MCAST;
  if (c.flags & CNIPCFG_KEEPALIVE) {
    if (c.keepalive_ip != 0 && !host(c.keepalive_ip)) bad |= CNIPCFG_BAD_KEEPALIVE_IP;
    // Intervals 1 and 86400 pass; 0 and 86401 set 0x0400.
    if (c.keepalive_interval == 0 || c.keepalive_interval > CNIPCFG_INTERVAL_MAX) bad |= CNIPCFG_BAD_INTERVAL;
  }
  if ((c.flags & CNIPCFG_AUTO_NAT) && (c.flags & CNIPCFG_CS)) bad |= CNIPCFG_BAD_AUTO_NAT;
  // The mask comes last: with 0x0009 broken and rules 0x0008, the caller sees 0x0008.
  return bad & rules;
}

bool CnipCfgFitNetmask(CnipConfigRecord* c) {
  if (c->netmask == 0) {
    c->netmask = iph_guess_netmask(c->ip);
    // Filling in a missing netmask replaces nothing that was entered, hence false.
    return false;
  }
  if (iph_verify_netmask(c->ip, c->netmask)) return false;
  c->netmask = iph_guess_netmask(c->ip);
  return true;
}

bool CnipCfgFitGateway(CnipConfigRecord* c, bool self_ok) {
  if (self_ok && c->gateway == c->ip) return false;
  if (iph_verify_gateway(c->gateway, c->ip, c->netmask)) return false;
  c->gateway = iph_guess_gateway(c->ip, c->netmask);
  return true;
}
