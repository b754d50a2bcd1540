/*
 * Turns typed network-variable values from naturally aligned host records into their packed
 * network bytes, driven by a constant table indexed by type number. Most types carry a layout
 * string; the compile-time size tables and convert_layout both walk it with field_at, so a type's
 * sizes and its conversion come from one description. Types without a layout go to a hand-written
 * converter chosen in SNVT_hton. Three records can also be read back from the network, each from
 * an exact length. The remaining functions convert times, set and test bits in flag bytes and look
 * up identifiers, and two of them are published through appUpper at startup. No conversion keeps
 * state between calls.
 */
#include "firmware/lonmark/snvt.h"

#include <cstdio>
#include <initializer_list>
#include <cstring>

#include "firmware/app/upper.h"
#include "firmware/board/startup.h"
#include "firmware/util/timeh.h"

namespace {

// A type's host record as a layout: one letter per field, in the master
// list's order, with an optional count (bytes of an array, or repeated
// fields):
//   b  one byte            w  16-bit integer     l, f  32-bit integer, float
//   aN N bytes copied      m  a byte of single-bit fields (mirrored)
//   n  a byte of two 4-bit digits (nibbles swapped)
// Host fields are naturally aligned (w on 2, l and f on 4 bytes), the
// network form is packed.  Types whose network form depends on a selector
// have no layout here and a converter of their own.
struct SnvtType {
  const char* name;
  const char* layout;  // null: a selector type, or no type
  // Network bytes of a selector type, which cannot be computed from a layout. It is 0 where a
  // layout exists; a null layout together with 0 makes the type unknown to SNVT_hton.
  uint8_t selector_size;
};

// Keeps the slot of a type number that is not in use, so the rows after it stay at their own
// numbers. SNVT_hton rejects it because its size is 0.
constexpr SnvtType U{"unused", nullptr, 0};
constexpr SnvtType S(const char* n, uint8_t size) { return {n, nullptr, size}; }

// A row's position is its type number, so a row inserted or dropped renumbers everything after it;
// the counts in the margin help to check this. Each slot up to SNVT_COUNT needs a row, since a
// slot left out would have a null name, which SNVT_name2index passes to strcmp.
constexpr SnvtType kTypes[SNVT_COUNT] = {
    {"", nullptr, 0},
    {"SNVT_amp", "w", 0},
    {"SNVT_amp_mil", "w", 0},
    {"SNVT_angle", "w", 0},
    {"SNVT_angle_vel", "w", 0},
    {"SNVT_btu_kilo", "w", 0},
    {"SNVT_btu_mega", "w", 0},
    {"SNVT_char_ascii", "b", 0},
    {"SNVT_count", "w", 0},
    {"SNVT_count_inc", "w", 0},
    {"SNVT_date_cal", "wbb", 0},  // 10
    {"SNVT_date_day", "b", 0},
    {"SNVT_date_time", "bbb", 0},
    {"SNVT_elec_kwh", "w", 0},
    {"SNVT_elec_whr", "w", 0},
    {"SNVT_flow", "w", 0},
    {"SNVT_flow_mil", "w", 0},
    {"SNVT_length", "w", 0},
    {"SNVT_length_kilo", "w", 0},
    {"SNVT_length_micr", "w", 0},
    {"SNVT_length_mil", "w", 0},  // 20
    {"SNVT_lev_cont", "b", 0},
    {"SNVT_lev_disc", "b", 0},
    {"SNVT_mass", "w", 0},
    {"SNVT_mass_kilo", "w", 0},
    {"SNVT_mass_mega", "w", 0},
    {"SNVT_mass_mil", "w", 0},
    {"SNVT_power", "w", 0},
    {"SNVT_power_kilo", "w", 0},
    {"SNVT_ppm", "w", 0},
    {"SNVT_press", "w", 0},  // 30
    {"SNVT_res", "w", 0},
    {"SNVT_res_kilo", "w", 0},
    {"SNVT_sound_db", "w", 0},
    {"SNVT_speed", "w", 0},
    {"SNVT_speed_mil", "w", 0},
    {"SNVT_str_asc", "a31", 0},
    {"SNVT_str_int", "ba30", 0},
    {"SNVT_telcom", "b", 0},
    {"SNVT_temp", "w", 0},
    {"SNVT_time_passed", "wbbw", 0},  // 40
    {"SNVT_vol", "w", 0},
    {"SNVT_vol_kilo", "w", 0},
    {"SNVT_vol_mil", "w", 0},
    {"SNVT_volt", "w", 0},
    {"SNVT_volt_dbmv", "w", 0},
    {"SNVT_volt_kilo", "w", 0},
    {"SNVT_volt_mil", "w", 0},
    {"SNVT_amp_f", "f", 0},
    {"SNVT_angle_f", "f", 0},
    {"SNVT_angle_vel_f", "f", 0},  // 50
    {"SNVT_btu_f", "f", 0},
    {"SNVT_count_f", "f", 0},
    {"SNVT_count_inc_f", "f", 0},
    {"SNVT_elec_whr_f", "f", 0},
    {"SNVT_flow_f", "f", 0},
    {"SNVT_length_f", "f", 0},
    {"SNVT_lev_cont_f", "f", 0},
    {"SNVT_mass_f", "f", 0},
    {"SNVT_power_f", "f", 0},
    {"SNVT_ppm_f", "f", 0},  // 60
    {"SNVT_press_f", "f", 0},
    {"SNVT_res_f", "f", 0},
    {"SNVT_sound_db_f", "f", 0},
    {"SNVT_speed_f", "f", 0},
    {"SNVT_temp_f", "f", 0},
    {"SNVT_time_f", "f", 0},
    {"SNVT_vol_f", "f", 0},
    {"SNVT_volt_f", "f", 0},
    {"SNVT_config_src", "b", 0},
    {"SNVT_color", "www", 0},  // 70
    {"SNVT_grammage", "w", 0},
    {"SNVT_grammage_f", "f", 0},
    S("SNVT_file_req", 12),
    S("SNVT_file_status", 27),
    {"SNVT_freq_f", "f", 0},
    {"SNVT_freq_hz", "w", 0},
    {"SNVT_freq_kilohz", "w", 0},
    {"SNVT_freq_milhz", "w", 0},
    {"SNVT_lux", "w", 0},
    {"SNVT_ISO_7811", "n40", 0},  // 80
    {"SNVT_lev_percent", "w", 0},
    {"SNVT_multiplier", "w", 0},
    {"SNVT_state", "m2", 0},
    {"SNVT_time_stamp", "wbbbbb", 0},
    {"SNVT_zerospan", "ww", 0},
    {"SNVT_magcard", "n16", 0},
    {"SNVT_elapsed_tm", "wbbbw", 0},
    {"SNVT_alarm", "a6wbbwa4wbbbbbwa4", 0},
    {"SNVT_currency", "bbl", 0},
    {"SNVT_file_pos", "lw", 0},  // 90
    {"SNVT_muldiv", "ww", 0},
    {"SNVT_obj_request", "wb", 0},
    {"SNVT_obj_status", "wm4", 0},
    {"SNVT_preset", "bwa4wbbbw", 0},
    {"SNVT_switch", "bb", 0},
    {"SNVT_trans_table", "a31", 0},
    {"SNVT_override", "b", 0},
    {"SNVT_pwr_fact", "w", 0},
    {"SNVT_pwr_fact_f", "f", 0},
    {"SNVT_density", "w", 0},  // 100
    {"SNVT_density_f", "f", 0},
    {"SNVT_rpm", "w", 0},
    {"SNVT_hvac_emerg", "b", 0},
    {"SNVT_angle_deg", "w", 0},
    {"SNVT_temp_p", "w", 0},
    {"SNVT_temp_setpt", "wwwwww", 0},
    {"SNVT_time_sec", "w", 0},
    {"SNVT_hvac_mode", "b", 0},
    {"SNVT_occupancy", "b", 0},
    {"SNVT_area", "w", 0},  // 110
    {"SNVT_hvac_overid", "bww", 0},
    {"SNVT_hvac_status", "bwwwwwb", 0},
    {"SNVT_press_p", "w", 0},
    {"SNVT_flow_p", "w", 0},
    {"SNVT_evap_state", "bb", 0},
    {"SNVT_chlr_status", "bbm", 0},
    {"SNVT_setting", "bbw", 0},
    {"SNVT_defr_mode", "b", 0},
    {"SNVT_defr_term", "b", 0},
    {"SNVT_defr_state", "b", 0},  // 120
    {"SNVT_emerg_state", "b", 0},
    {"SNVT_lamp_state", "b", 0},
    {"SNVT_time_min", "w", 0},
    {"SNVT_time_hour", "w", 0},
    {"SNVT_ph", "w", 0},
    {"SNVT_ph_f", "f", 0},
    {"SNVT_scene", "bb", 0},
    {"SNVT_tod_event", "bbw", 0},
    {"SNVT_smo_obj", "w", 0},
    {"SNVT_fire_test", "b", 0},  // 130
    {"SNVT_temp_ror", "w", 0},
    {"SNVT_fire_init", "b", 0},
    {"SNVT_fire_indcte", "b", 0},
    S("SNVT_time_zone", 15),
    {"SNVT_earth_pos", "bbwbbwl", 0},
    {"SNVT_reg_val", "lbb", 0},
    {"SNVT_reg_val_ts", "lbbwbbbbb", 0},
    {"SNVT_volt_ac", "w", 0},
    {"SNVT_amp_ac", "w", 0},
    U,  // 140
    U,
    U,
    {"SNVT_turbidity", "w", 0},
    {"SNVT_turbidity_f", "f", 0},
    {"SNVT_hvac_type", "b", 0},
    {"SNVT_elec_kwh_l", "l", 0},
    {"SNVT_temp_diff_p", "w", 0},
    {"SNVT_ctrl_req", "bbw", 0},
    S("SNVT_ctrl_resp", 7),
    {"SNVT_ptz", "www", 0},  // 150
    {"SNVT_privacyzone", "bbw", 0},
    S("SNVT_pos_ctrl", 6),
    {"SNVT_enthalpy", "w", 0},
    {"SNVT_gfci_status", "b", 0},
    {"SNVT_motor_state", "b", 0},
    {"SNVT_pumpset_mn", "bwww", 0},
    {"SNVT_ex_control", "bw", 0},
    {"SNVT_pumpset_sn", "bbww", 0},
    {"SNVT_pump_sensor", "wwb", 0},
    {"SNVT_abs_humid", "w", 0},  // 160
    {"SNVT_mass_flow", "w", 0},
    {"SNVT_dev_c_mode", "b", 0},
    {"SNVT_valve_mode", "b", 0},
    {"SNVT_alarm_2", "bblwba22", 0},
    {"SNVT_state_64", "m8", 0},
    {"SNVT_nv_type", "wbbbb", 0},
    U,
    {"SNVT_ent_opmode", "b", 0},
    {"SNVT_ent_state", "b", 0},
    {"SNVT_ent_status", "m3", 0},  // 170
    {"SNVT_flow_dir", "b", 0},
    {"SNVT_hvac_satsts", "bm", 0},
    S("SNVT_dev_status", 4),
    S("SNVT_dev_fault", 4),
    S("SNVT_dev_maint", 4),
    {"SNVT_date_event", "wwa22", 0},
    {"SNVT_sched_val", "b", 0},
    U,
    U,
    {"SNVT_sec_state", "bbw", 0},  // 180
    S("SNVT_rac_ctrl", 5),
    S("SNVT_rac_req", 5),
    {"SNVT_count_32", "l", 0},
    {"SNVT_clothes_w_c", "bbbw", 0},
    {"SNVT_clothes_w_m", "bbbw", 0},
    {"SNVT_clothes_w_s", "bbbw", 0},
    {"SNVT_clothes_w_a", "bbbw", 0},
};

// ---- layouts ------------------------------------------------------------------------------
struct Field {
  // The layout letter, which decides width, alignment and conversion.
  char kind;
  // Repeats of the field, or bytes of an array for 'a'; at least 1 once field_at has run.
  uint32_t count;
};

// The field at p, and where the next one starts.
constexpr Field field_at(const char*& p) {
  // p is taken by reference and left on the next letter, so callers loop until the terminating
  // zero. "wm4" gives {w, 1} and then {m, 4}.
  Field f{*p++, 0};
  while (*p >= '0' && *p <= '9') f.count = f.count * 10 + uint32_t(*p++ - '0');
  // A letter without digits means one field, so a written count of 0 would also be taken as 1.
  if (f.count == 0) f.count = 1;
  return f;
}

// Size without padding. The fields themselves are equally wide on both sides, so layout_host_size
// uses it too and adds just the alignment.
constexpr uint32_t net_bytes(Field f) { return f.kind == 'w' ? 2 * f.count : (f.kind == 'l' || f.kind == 'f') ? 4 * f.count : f.count; }
constexpr uint32_t align_of(char kind) { return kind == 'w' ? 2 : (kind == 'l' || kind == 'f') ? 4 : 1; }
// Works for any non-zero a, not just powers of two: align_up(5, 4) is 8 / 4 * 4 = 8.
constexpr uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Plain sum of the fields, as the network form has no gaps: "lbb" gives 4 + 1 + 1 = 6.
constexpr uint32_t layout_net_size(const char* p) {
  uint32_t n = 0;
  while (*p != 0) n += net_bytes(field_at(p));
  return n;
}

// Follows the way a compiler lays out a struct: each field is moved up to its alignment and the
// end is rounded to the largest one. "lbb" ends at 6 and is rounded to 8; "bww" puts its first w
// at 2 and ends at 6, against 5 network bytes.
constexpr uint32_t layout_host_size(const char* p) {
  uint32_t at = 0, align = 1;
  while (*p != 0) {
    Field f = field_at(p);
    uint32_t a = align_of(f.kind);
    align = a > align ? a : align;
    at = align_up(at, a) + net_bytes(f);
  }
  // Tail padding is part of sizeof, so without this step the comparisons with the real structs
  // below would fail for records such as "lbb".
  return align_up(at, align);
}

// Host sizes of the selector types' records (see their converters).
constexpr uint32_t selector_host_size(uint32_t index) {
  // The literal sizes must cover the highest offset their converter reads. Type 134, for instance,
  // reads a 16-bit value at offset 14, hence 16.
  switch (index) {
    case SNVT_FILE_REQ:
      return sizeof(SNVT_file_req);
    case SNVT_FILE_STATUS:
      return sizeof(SNVT_file_status);
    case 134:
      return 16;
    case 149:
    case 152:
      return 8;
    case 173:
    case 174:
    case 175:
      return 4;
    case 181:
    case 182:
      return 6;
    default:
      return 0;
  }
}

struct SizeTables {
  // Packed size in bytes; one byte per entry is enough as long as no type exceeds 255.
  uint8_t net[SNVT_COUNT];
  // Size of the aligned host record, padding included.
  uint16_t host[SNVT_COUNT];
};

// Evaluated by the compiler, so the sizes are ready before any startup code runs and the
// static_asserts can test them.
constexpr SizeTables make_sizes() {
  SizeTables t{};
  for (uint32_t i = 0; i < SNVT_COUNT; ++i) {
    if (kTypes[i].layout != nullptr) {
      t.net[i] = uint8_t(layout_net_size(kTypes[i].layout));
      t.host[i] = uint16_t(layout_host_size(kTypes[i].layout));
    } else {
      t.net[i] = kTypes[i].selector_size;
      t.host[i] = uint16_t(selector_host_size(i));
    }
  }
  return t;
}

constexpr SizeTables kSizes = make_sizes();
// These pin the network sizes, so a slip in a layout string stops the build. SNVT_alarm,
// "a6wbbwa4wbbbbbwa4", adds up to 6+2+1+1+2+4+2+5+2+4 = 29.
static_assert(kSizes.net[SNVT_FILE_REQ] == 12 && kSizes.net[SNVT_FILE_STATUS] == 27);
static_assert(kSizes.net[SNVT_TIME_STAMP] == 7 && kSizes.net[SNVT_ELAPSED_TM] == 7 && kSizes.net[SNVT_ALARM] == 29);
static_assert(kSizes.net[SNVT_FILE_POS] == 6 && kSizes.net[SNVT_OBJ_REQUEST] == 3 && kSizes.net[SNVT_OBJ_STATUS] == 6);
static_assert(kSizes.net[SNVT_SWITCH] == 2 && kSizes.net[SNVT_TIME_SEC] == 2 && kSizes.net[SNVT_ALARM_2] == 31);
static_assert(kSizes.net[SNVT_STATE_64] == 8 && kSizes.net[SNVT_DATE_EVENT] == 26 && kSizes.net[SNVT_STR_ASC] == 31);
static_assert(kSizes.net[SNVT_COUNT_32] == 4);
// Ties layouts to the structs of the header: convert_layout reads by computed offsets, so a struct
// that changes size without its layout must not compile. Equal size does not prove equal field
// order, which still has to be compared by hand.
static_assert(kSizes.host[SNVT_ALARM] == sizeof(SNVT_alarm) && kSizes.host[SNVT_ALARM_2] == sizeof(SNVT_alarm_2));
static_assert(kSizes.host[SNVT_ELAPSED_TM] == sizeof(SNVT_elapsed_tm) && kSizes.host[SNVT_TIME_STAMP] == sizeof(SNVT_time_stamp));
static_assert(kSizes.host[SNVT_OBJ_STATUS] == sizeof(SNVT_obj_status) && kSizes.host[SNVT_FILE_POS] == sizeof(SNVT_file_pos));
static_assert(kSizes.host[SNVT_DATE_EVENT] == sizeof(SNVT_date_event));

// Mirrors each field of a bit-field byte: widths from host bit 0 upward.
uint8_t mirror_fields(uint8_t b, const uint8_t* widths, int n) {
  uint8_t out = 0;
  int lo = 0;
  for (int i = 0; i < n; ++i) {
    const int w = widths[i];
    const uint8_t value = uint8_t((b >> lo) & ((1u << w) - 1));
    // A field at lo of width w moves to 8 - lo - w, keeping the order of the bits inside it. The
    // widths may add up to at most 8, or the shift would become negative.
    out = uint8_t(out | value << (8 - lo - w));
    lo += w;
  }
  return out;
}

// Two 4-bit fields trade places with their digits intact: 0x12 becomes 0x21, where snvt_mirror
// would give 0x48.
uint8_t swap_nibbles(uint8_t b) {
  static constexpr uint8_t kDigits[2] = {4, 4};
  return mirror_fields(b, kDigits, 2);
}

// Converts host fields by layout; returns the network bytes written.
uint32_t convert_layout(const char* p, const uint8_t* host, uint8_t* net) {
  // Separate offsets, because the host side skips padding and the network side has none. For "bww"
  // the fields are read at 0, 2 and 4 and written at 0, 1 and 3.
  uint32_t h = 0, n = 0;
  while (*p != 0) {
    Field f = field_at(p);
    // Same alignment rule as layout_host_size; the two must stay in step, or fields are read from
    // the wrong offsets. It aligns the offset, not the address.
    h = align_up(h, align_of(f.kind));
    // An 'a' field is copied whole in a single pass, so its count must not also drive the loop.
    for (uint32_t k = 0; k < (f.kind == 'a' ? 1 : f.count); ++k) {
      switch (f.kind) {
        case 'b':
          net[n++] = host[h++];
          break;
        case 'm':
          // Reversing the whole byte is right just for single-bit fields; wider fields would have
          // their own bits reversed as well.
          net[n++] = snvt_mirror(host[h++]);
          break;
        case 'n':
          net[n++] = swap_nibbles(host[h++]);
          break;
        case 'w': {
          uint16_t v;
          // memcpy lets host be a plain byte pointer of any alignment.
          std::memcpy(&v, host + h, 2);
          snvt_put16(net + n, v);
          h += 2;
          n += 2;
          break;
        }
        case 'l':
        case 'f': {
          uint32_t v;
          // Floats travel as their 32-bit pattern, with no numeric conversion, so 'f' shares the
          // path of 'l'.
          std::memcpy(&v, host + h, 4);
          snvt_put32(net + n, v);
          h += 4;
          n += 4;
          break;
        }
        case 'a':
          std::memcpy(net + n, host + h, f.count);
          h += f.count;
          n += f.count;
          break;
        default:
          break;
      }
    }
  }
  return n;
}

// Reads in the processor's own byte order; snvt_put16 then produces the network form.
uint16_t host16(const uint8_t* host, size_t at) {
  uint16_t v;
  std::memcpy(&v, host + at, 2);
  return v;
}

uint32_t host32(const uint8_t* host, size_t at) {
  uint32_t v;
  std::memcpy(&v, host + at, 4);
  return v;
}

void file_req_hton(const SNVT_file_req* r, uint8_t* net) {
  net[0] = r->request;
  snvt_put16(net + 1, r->file_index);
  snvt_put16(net + 3, r->timeout);
  // The address part starts as zeros and is filled just for type 1 and for groups, so any other
  // address type goes out as five zero bytes.
  std::memset(net + 5, 0, 5);
  // Bit 7 of the type marks a group address; the lower seven bits then travel with it in net[5].
  const bool group = (r->rcv.type & 0x80) != 0;
  if (r->rcv.type == 1 || group) {
    net[5] = group ? uint8_t(0x80 | (r->rcv.type & 0x7F)) : 1;
    // The domain index takes bit 7 and the member number the lower seven bits, which stay 0 for a
    // group. SNVT_file_req_ntoh splits the byte the same way.
    net[6] = uint8_t((r->rcv.domain & 1) << 7 | (group ? 0 : (r->rcv.member & 0x7F)));
    // Retry and timer have four bits each on the wire; larger values lose their upper bits, so 17
    // is sent as 1.
    net[7] = uint8_t(r->rcv.retry & 0x0F);
    net[8] = uint8_t(r->rcv.tx_timer & 0x0F);
    net[9] = r->rcv.subnet;
  }
  net[10] = r->authenticate;
  net[11] = r->priority;
}

void file_status_hton(const SNVT_file_status* s, uint8_t* net) {
  net[0] = s->status;
  snvt_put16(net + 1, s->num_files);
  snvt_put16(net + 3, s->file_index);
  // The status decides what bytes 5 to 26 mean: after a successful lookup the directory entry,
  // size and type (16 + 4 + 2), otherwise an address of 9 bytes and 13 zeros. Both add up to 27
  // with the 5 bytes in front, and SNVT_file_status_ntoh must branch on the same status.
  if (s->status == FS_LOOKUP_OK) {
    std::memcpy(net + 5, s->dir_entry, 16);
    snvt_put32(net + 21, s->size);
    snvt_put16(net + 25, s->type);
  } else {
    std::memcpy(net + 5, s->domain_id, 6);
    net[11] = s->domain_length;
    net[12] = s->subnet;
    net[13] = s->node;
    std::memset(net + 14, 0, 13);
  }
}

// Host: offset (w), four bytes, rule type at 4 ... (see the layout below);
// the date rules are 16-bit values or, for rule type 2, two 8-bit fields.
void time_zone_hton(const uint8_t* host, uint8_t* net) {
  snvt_put16(net, host16(host, 0));
  std::memcpy(net + 2, host + 2, 6);  // bias, flag, rule type, start month, hour, minute
  std::memcpy(net + 10, host + 10, 3);  // end month, hour, minute
  // The rule type applies to both date values, at host offsets 8 and 14, and decides whether each
  // is one 16-bit number or two separate bytes.
  const uint8_t rule = host[4];
  for (size_t at : {size_t(8), size_t(14)}) {
    const uint16_t v = host16(host, at);
    // The second date sits at 13 on the network but at 14 in the host record, where a padding byte
    // follows the three bytes at 10 to 12.
    uint8_t* out = net + (at == 8 ? 8 : 13);
    if (rule == 0 || rule == 1) {
      snvt_put16(out, v);
    } else if (rule == 2) {
      out[0] = uint8_t(v);       // first field, from host bit 0
      out[1] = uint8_t(v >> 8);  // second field
    }
  }
}

void ctrl_resp_hton(const uint8_t* host, uint8_t* net) {
  net[0] = host[0];
  // Host offset 1 is padding in front of the 16-bit value, so host offset 2 maps to network offset
  // 1.
  snvt_put16(net + 1, host16(host, 2));
  if (host[0] == 4) snvt_put16(net + 3, host16(host, 4));
  snvt_put16(net + 5, host16(host, 6));
}

void pos_ctrl_hton(const uint8_t* host, uint8_t* net) {
  // The first two bytes together select the shape of the value at host offset 4: two 16-bit
  // numbers, one 32-bit number or four raw bytes. The shape must be known before conversion
  // because each one orders its bytes differently. A first byte above 2 sends zeros as the value.
  net[0] = host[0];
  net[1] = host[1];
  if (host[0] == 0 && host[1] < 2) {
    snvt_put16(net + 2, host16(host, 4));
    snvt_put16(net + 4, host16(host, 6));
  } else if (host[0] == 1 && host[1] == 1) {
    snvt_put32(net + 2, host32(host, 4));
  } else if (host[0] == 2 && host[1] == 1) {
    std::memcpy(net + 2, host + 4, 4);
  } else if (host[0] > 2) {
    std::memset(net + 2, 0, 4);
  }
}

void dev_state_hton(const uint8_t* host, uint8_t* net) {
  net[0] = host[0];
  // Selector 1 is followed by two bytes of single-bit flags, which are mirrored; selector 2 by
  // three plain bytes, which are copied.
  if (host[0] == 1) {
    net[1] = snvt_mirror(host[1]);
    net[2] = snvt_mirror(host[2]);
  } else if (host[0] == 2) {
    std::memcpy(net + 1, host + 1, 3);
  }
}

void rac_hton(const uint8_t* host, uint8_t* net, uint8_t flag_bit) {
  net[0] = snvt_mirror(host[0]);
  // The flag is tested in the host byte, before mirroring: host mask 0x10 appears as 0x08 on the
  // network, and 0x02 as 0x40. When set, the value is two 16-bit numbers, otherwise four raw
  // bytes.
  if (host[0] & flag_bit) {
    snvt_put16(net + 1, host16(host, 2));
    snvt_put16(net + 3, host16(host, 4));
  } else {
    std::memcpy(net + 1, host + 2, 4);
  }
}

// ---- calendar (UTC, without the runtime's zone) -----------------------------------
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day within the March-based year, from 0. For 1 January 1970 the shifted month is 10, giving
  // 1532 / 5 = 306. Adding -3 to the unsigned month wraps to the intended small number.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 1 March of year 0 to 1
  // January 1970. That date has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + int64_t(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Inverse of days_from_civil: day 0 goes back to era 4, doe 135080, year 369 of the era and day
  // 306, which comes out as 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out the leap days before dividing by 365, so the last day of a leap year
  // is not counted into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Caps an interval that is too long at the largest tick count; a plain cast would wrap it to a
// short one.
uint32_t saturate(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

}  // namespace

// Reverses the bit order by swapping nibbles, then pairs, then neighbours: 0x12, 0x21, 0x84, 0x48.
// Applying it twice gives the original byte.
uint8_t snvt_mirror(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Flags are numbered from 1, so flag 9 is bit 0 of flags[1]. The caller must keep flag within 1 to
// 32, the four bytes of the "wm4" layout. Bits are kept in host order here and mirrored by
// SNVT_hton.
void SNVT_obj_status_set(SNVT_obj_status* s, int flag, bool on) {
  const int bit = flag - 1;
  const uint8_t mask = uint8_t(1u << (bit % 8));
  s->flags[bit / 8] = on ? uint8_t(s->flags[bit / 8] | mask) : uint8_t(s->flags[bit / 8] & ~mask);
}

bool SNVT_obj_status_get(const SNVT_obj_status* s, int flag) {
  const int bit = flag - 1;
  return (s->flags[bit / 8] >> (bit % 8) & 1) != 0;
}

const char* SNVT_file_status2str(uint8_t status) {
  // Indexed by the status value, so the order must follow the status codes.
  static constexpr const char* kNames[12] = {
      "FS_XFER_OK",      "FS_LOOKUP_OK", "FS_OPEN_FAIL",  "FS_LOOKUP_ERR",     "FS_XFER_UNDERWAY", "FS_IO_ERR",
      "FS_TIMEOUT_ERR", "FS_WINDOW_ERR", "FS_AUTH_ERR", "FS_ACCESS_UNAVAIL", "FS_SEEK_INVALID",  "FS_SEEK_WAIT"};
  if (status == FS_NUL) return "FS_NUL";
  return status < 12 ? kNames[status] : "invalid";
}

// The search starts at 1, which leaves 0 free to mean a null or unknown name. The comparison is
// case-sensitive, and the first match wins.
uint32_t SNVT_name2index(const char* name) {
  if (name == nullptr) return 0;
  for (uint32_t i = 1; i < SNVT_COUNT; ++i) {
    if (std::strcmp(kTypes[i].name, name) == 0) return i;
  }
  return 0;
}

// Also 0 for an unused number, so a non-zero result tells that SNVT_hton can convert the type.
uint32_t SNVT_get_size(uint32_t index) { return index < SNVT_COUNT ? kSizes.net[index] : 0; }

// Null just for a number outside the table; unused numbers return "unused".
const char* SNVT_get_name(uint32_t index) { return index < SNVT_COUNT ? kTypes[index].name : nullptr; }

uint32_t SNVT_get_host_size(uint32_t index) { return index < SNVT_COUNT ? kSizes.host[index] : 0; }

// The caller supplies SNVT_get_host_size(index) readable bytes and room for SNVT_get_size(index)
// bytes. Nothing is returned: an unknown type is printed and a null pointer ignored, both leaving
// net as it was.
void SNVT_hton(uint32_t index, const void* host, uint8_t* net) {
  if (index == 0 || index >= SNVT_COUNT || kSizes.net[index] == 0) {
    std::printf("%s: unknown SNVT ID %d\n", "SNVT_hton", int(index));
    return;
  }
  if (host == nullptr || net == nullptr) return;
  const auto* h = static_cast<const uint8_t*>(host);
  if (kTypes[index].layout != nullptr) {
    convert_layout(kTypes[index].layout, h, net);
    return;
  }
  switch (index) {
    case SNVT_FILE_REQ:
      file_req_hton(static_cast<const SNVT_file_req*>(host), net);
      break;
    case SNVT_FILE_STATUS:
      file_status_hton(static_cast<const SNVT_file_status*>(host), net);
      break;
    case 134:
      time_zone_hton(h, net);
      break;
    case 149:
      ctrl_resp_hton(h, net);
      break;
    case 152:
      pos_ctrl_hton(h, net);
      break;
    case 173:
    case 174:
    case 175:
      dev_state_hton(h, net);
      break;
    case 181:
      // Types 181 and 182 share one record shape and differ just in which flag bit selects the
      // form of the value.
      rac_hton(h, net, 0x10);
      break;
    case 182:
      rac_hton(h, net, 0x02);
      break;
    default:
      break;
  }
}

// A length other than 12 is refused before out is touched, so a failed call leaves the caller's
// record unchanged.
bool SNVT_file_req_ntoh(SNVT_file_req* out, const uint8_t* net, size_t length) {
  if (out == nullptr || net == nullptr || length != 12) return false;
  *out = {};
  out->request = net[0];
  out->file_index = snvt_get16(net + 1);
  out->timeout = snvt_get16(net + 3);
  // The type byte is kept whole, group bit included, so file_req_hton can recognise a group from
  // it again.
  out->rcv.type = net[5];
  out->rcv.domain = uint8_t(net[6] >> 7);
  out->rcv.member = uint8_t(net[6] & 0x7F);
  out->rcv.retry = uint8_t(net[7] & 0x0F);
  out->rcv.tx_timer = uint8_t(net[8] & 0x0F);
  out->rcv.subnet = net[9];
  out->authenticate = net[10];
  out->priority = net[11];
  return true;
}

bool SNVT_file_status_ntoh(SNVT_file_status* out, const uint8_t* net, size_t length) {
  if (out == nullptr || net == nullptr || length != 27) return false;
  *out = {};
  out->status = net[0];
  out->num_files = snvt_get16(net + 1);
  out->file_index = snvt_get16(net + 3);
  // The fields of the form not received stay zero, because out was cleared first.
  if (out->status == FS_LOOKUP_OK) {
    std::memcpy(out->dir_entry, net + 5, 16);
    out->size = snvt_get32(net + 21);
    out->type = snvt_get16(net + 25);
  } else {
    std::memcpy(out->domain_id, net + 5, 6);
    out->domain_length = net[11];
    out->subnet = net[12];
    out->node = net[13];
  }
  return true;
}

bool SNVT_file_pos_ntoh(SNVT_file_pos* out, const uint8_t* net, size_t length) {
  if (out == nullptr || net == nullptr || length != 6) return false;
  out->position = snvt_get32(net);
  out->length = snvt_get16(net + 4);
  return true;
}

// Day 0xFFFF is refused with 22 instead of being converted as a very long interval.
int SNVT_elapsed_tm2OssiInterval(uint32_t* ticks, const SNVT_elapsed_tm* time) {
  if (ticks == nullptr || time == nullptr || time->day == 0xFFFF) return 22;
  // Widening the day first makes the whole sum 64-bit. Multiplying by the tick rate before
  // dividing by 1000 keeps fractions of a second: 1 min 30.5 s is 90500 ms, which at 100 ticks per
  // second would be 9050.
  const uint64_t ms =
      ((((uint64_t(time->day) * 24 + time->hour) * 60 + time->minute) * 60 + time->second) * 1000) + time->millisecond;
  *ticks = saturate(ms * time_ticks_per_second() / 1000);
  return 0;
}

int SNVT_time_sec2OssiInterval(uint32_t* ticks, const uint16_t* time) {
  if (ticks == nullptr || time == nullptr) return 22;
  *ticks = saturate(uint64_t(*time) * time_ticks_per_second() / 10);
  return 0;
}

int SNVT_time_stamp2OssiTimeval(OssiTimeval* out, const SNVT_time_stamp* ts) {
  if (out == nullptr || ts == nullptr || ts->year <= 0 || ts->month == 0 || ts->day == 0) return 22;
  // Second 60 is accepted for a leap second and simply adds up to the start of the next minute.
  if (ts->month > 12 || ts->day > 31 || ts->hour > 23 || ts->minute > 59 || ts->second > 60) return 22;
  const int64_t days = days_from_civil(ts->year, ts->month, ts->day);
  const int64_t seconds = days * 86400 + ts->hour * 3600 + ts->minute * 60 + ts->second;
  // The result has to fit an unsigned 32-bit count from 1970, so earlier years and dates after
  // early February 2106 give 22.
  if (seconds < 0 || seconds > int64_t(0xFFFFFFFFu)) return 22;
  out->tv_sec = uint32_t(seconds);
  out->tv_usec = 0;
  return 0;
}

// Splits the seconds into whole days and the rest of the day, in UTC; microseconds are dropped.
// 90061 is day 1 with 3661 s left, that is 2 January 1970, 01:01:01.
int OssiTimeval2SNVT_time_stamp(SNVT_time_stamp* out, const OssiTimeval* time) {
  if (out == nullptr || time == nullptr) return 22;
  const int64_t days = int64_t(time->tv_sec / 86400);
  const uint32_t rest = time->tv_sec % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  out->year = int16_t(y);
  out->month = uint8_t(m);
  out->day = uint8_t(d);
  out->hour = uint8_t(rest / 3600);
  out->minute = uint8_t(rest / 60 % 60);
  out->second = uint8_t(rest % 60);
  return 0;
}

// Bits count from 0 here, unlike the flags of SNVT_obj_status_set: bit 10 is mask 0x04 in bits[1].
// Any value other than 0 or 1 is refused and the record left alone.
int SNVT_state_64_set_bit(SNVT_state_64* s, uint32_t bit, uint32_t value) {
  if (s == nullptr || bit > 63 || value > 1) return 22;
  const uint8_t mask = uint8_t(1u << (bit % 8));
  s->bits[bit / 8] = value != 0 ? uint8_t(s->bits[bit / 8] | mask) : uint8_t(s->bits[bit / 8] & ~mask);
  return 0;
}

uint32_t SNVT_state_64_get_bit(const SNVT_state_64* s, uint32_t bit) {
  // All ones cannot be confused with a bit value of 0 or 1, so callers can detect a bad argument.
  if (s == nullptr || bit > 63) return 0xFFFFFFFFu;
  return uint32_t(s->bits[bit / 8] >> (bit % 8) & 1);
}

uint32_t TavroXcvrId2LonMarkChannelType(uint32_t xcvr_id) {
  struct Row {
    uint32_t xcvr;
    uint32_t channel;
  };
  // Several transceivers may share a channel type, as 201 and 210 do, so the mapping cannot be
  // reversed.
  static constexpr Row kRows[] = {{9, 5},     {10, 12},   {14, 11},   {110, 1},   {114, 3},   {201, 4},  {210, 4},
                                  {1101, 16}, {1102, 17}, {1105, 16}, {1106, 17}, {2001, 25}, {3001, 3}};
  for (const Row& r : kRows) {
    if (r.xcvr == xcvr_id) return r.channel;
  }
  // An identifier without a row yields 30 rather than an error.
  return 30;
}

// A 20-bit number from the first three bytes, leaving out the upper nibble of the first: 0x81,
// 0x23, 0x45 gives 0x12345. A null pointer gives 0.
uint32_t TavroLonMarkManufacturerID(const uint8_t* prog_id) {
  if (prog_id == nullptr) return 0;
  return uint32_t(prog_id[0] & 0x0F) << 16 | uint32_t(prog_id[1]) << 8 | prog_id[2];
}

namespace {

// Adapts OssiTimeval2SNVT_time_stamp to the application's own record type. It works on a local
// copy, so out is written just on success; a null time is caught by the inner call.
int time_stamp_for_app(AppTimeStamp* out, const OssiTimeval* time) {
  if (out == nullptr) return 22;
  SNVT_time_stamp ts{};
  int r = OssiTimeval2SNVT_time_stamp(&ts, time);
  if (r != 0) return r;
  *out = {uint16_t(ts.year), ts.month, ts.day, ts.hour, ts.minute, ts.second};
  return 0;
}

}  // namespace

// Callers that go through appUpper can use these two entries once this has run. The time stamp
// goes through time_stamp_for_app because the application side takes an AppTimeStamp.
extern "C" void lonmark_snvt_register() {
  appUpper.TavroXcvrId2LonMarkChannelType = TavroXcvrId2LonMarkChannelType;
  appUpper.OssiTimeval2SNVT_time_stamp = time_stamp_for_app;
}

BSP_STARTUP_ENTRY(lonmark_snvt, "snvt", 80, lonmark_snvt_register, lonmark_snvt_register);
