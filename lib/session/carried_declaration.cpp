/*
 * Turns the calls a module makes while declaring itself into JSON that another process can rebuild
 * against its own mapping of the module. declare_for_carrying runs the declaration and stores
 * addresses as offsets from the module's base; carried_declaration adds the local base and hands
 * the calls to host::parse_declaration. An address outside the module's segments makes either side
 * give up: the first leaves `carried` empty, the second returns nullopt. Both must agree on the
 * JSON keys and on is_address.
 */
#include "carried_declaration.h"

#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vorsa::session {

namespace {

// Absolute addresses in this process; `end` is exclusive.
struct Segment {
  std::uintptr_t begin = 0, end = 0;
  bool readable = false;
};

// The loaded segments of the object that holds `inside` (an address of its code).
std::vector<Segment> segments_of(const void* inside) {
  struct Search {
    std::uintptr_t address;
    std::vector<Segment> found;
  } search{reinterpret_cast<std::uintptr_t>(inside), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& s = *static_cast<Search*>(data);
        std::vector<Segment> segments;
        bool holds = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          // p_vaddr is relative to the load address, and p_memsz also covers zero-filled data:
          // loaded at 0x7000, p_vaddr 0x1000 and p_memsz 0x200 give 0x8000 up to 0x8200.
          const Segment seg{info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                            (ph.p_flags & PF_R) != 0};
          holds = holds || (s.address >= seg.begin && s.address < seg.end);
          segments.push_back(seg);
        }
        // Zero moves on to the next loaded object and 1 ends the walk, so an address in no object
        // leaves `found` empty.
        if (!holds) return 0;
        s.found = std::move(segments);
        return 1;
      },
      &search);
  return search.found;
}

bool within(const std::vector<Segment>& segments, std::uint64_t address) {
  for (const auto& s : segments)
    if (address >= s.begin && address < s.end) return true;
  return false;
}

// The bytes of a module's pages as they are, whatever a sanitizer makes of
// them: an instrumented module keeps redzones among its data, which a plain
// copy (memcpy, which the sanitizer checks) would report. Byte by byte
// through a volatile pointer, so that the loop is not made a memcpy.
__attribute__((no_sanitize("address"))) std::vector<unsigned char> page_bytes(std::uint64_t begin, std::uint64_t end) {
  std::vector<unsigned char> out(end - begin);
  const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(begin);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[i];
  return out;
}

std::vector<std::vector<unsigned char>> snapshot(const std::vector<Segment>& segments) {
  std::vector<std::vector<unsigned char>> out;
  // Reading a segment mapped without read permission would fault.
  for (const auto& s : segments)
    if (s.readable) out.push_back(page_bytes(s.begin, s.end));
  return out;
}

bool is_address(host::ArgKind kind) { return kind == host::ArgKind::pointer || kind == host::ArgKind::callback; }

}  // namespace

CarriedDeclaration declare_for_carrying(const host::Module& module) {
  const auto segments = segments_of(reinterpret_cast<const void*>(module.entry()));
  // Must be taken before declare() runs, or its writes to the module's memory would go unnoticed.
  const auto before = snapshot(segments);
  CarriedDeclaration out{module.declare(), std::nullopt};
  // Changed bytes are an effect that the list of calls does not carry. No segments is tested
  // separately, since two empty snapshots compare equal. The declaration itself is still returned.
  if (segments.empty() || snapshot(segments) != before) return out;
  const std::uint64_t base = module.base();
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& c : out.declaration.calls) {
    nlohmann::json args = nlohmann::json::array();
    for (const auto& a : c.args) {
      std::uint64_t value = a.value;
      // Null stays 0 on both sides. With base 0x7000, 0x7450 travels as 0x450, and a receiver with
      // base 0x9000 gets 0x9450.
      if (is_address(a.kind) && value != 0) {
        if (!within(segments, value)) return out;
        value -= base;
      }
      args.push_back({static_cast<int>(a.kind), value});
    }
    nlohmann::json call = {{"op", static_cast<int>(c.op)}, {"args", args}, {"text", c.text}};
    if (c.result) call["result"] = *c.result;
    calls.push_back(std::move(call));
  }
  // These two pointers travel as they are, without the base taken off.
  out.carried = nlohmann::json{{"calls", std::move(calls)},
                               {"builder_handle", reinterpret_cast<std::uint64_t>(out.declaration.builder_handle)},
                               {"returned", reinterpret_cast<std::uint64_t>(out.declaration.returned)}};
  return out;
}

// A missing key or wrong JSON type throws from at() or get(); nullopt is only for an address
// outside the module.
std::optional<host::Declaration> carried_declaration(const nlohmann::json& carried, const host::Module& here) {
  const auto segments = segments_of(reinterpret_cast<const void*>(here.entry()));
  const std::uint64_t base = here.base();
  std::vector<host::Call> calls;
  for (const auto& c : carried.at("calls")) {
    host::Call call;
    call.op = static_cast<host::Op>(c.at("op").get<int>());
    for (const auto& a : c.at("args")) {
      const auto kind = static_cast<host::ArgKind>(a.at(0).get<int>());
      std::uint64_t value = a.at(1).get<std::uint64_t>();
      if (is_address(kind) && value != 0) {
        value += base;
        if (!within(segments, value)) return std::nullopt;  // not what the child sends: made here instead
      }
      call.args.push_back({kind, value});
    }
    call.text = c.at("text").get<std::string>();
    if (c.contains("result")) call.result = c.at("result").get<std::uint64_t>();
    calls.push_back(std::move(call));
  }
  return host::parse_declaration(std::move(calls),
                                 reinterpret_cast<void*>(carried.at("builder_handle").get<std::uint64_t>()),
                                 reinterpret_cast<void*>(carried.at("returned").get<std::uint64_t>()));
}

}  // namespace vorsa::session
