#include "filter.h"

namespace netchk::icmp {
namespace {

// Writes a program from named steps: jumps name the place they go to, and the
// offsets, which classic BPF counts from the next instruction and only forwards,
// are worked out once every place is known.
class assembler {
 public:
  using label = std::uint16_t;

  explicit assembler(filter_program& out) : out_(out) {}

  label new_label() {
    if (next_label_ == at_.size()) overflow_ = true;
    return overflow_ ? 0 : next_label_++;
  }
  void place(label l) { at_[l] = size_; }

  void load_byte(std::uint32_t offset) { emit(BPF_LD | BPF_B | BPF_ABS, offset); }
  void load_byte_at_x(std::uint32_t offset) { emit(BPF_LD | BPF_B | BPF_IND, offset); }
  void load_half_at_x(std::uint32_t offset) { emit(BPF_LD | BPF_H | BPF_IND, offset); }
  void load_constant(std::uint32_t k) { emit(BPF_LD | BPF_IMM, k); }
  void x_from_ip_header_length(std::uint32_t offset) { emit(BPF_LDX | BPF_B | BPF_MSH, offset); }
  void x_constant(std::uint32_t k) { emit(BPF_LDX | BPF_IMM, k); }
  void x_from_a() { emit(BPF_MISC | BPF_TAX, 0); }
  void add(std::uint32_t k) { emit(BPF_ALU | BPF_ADD | BPF_K, k); }
  void add_x() { emit(BPF_ALU | BPF_ADD | BPF_X, 0); }
  void and_mask(std::uint32_t k) { emit(BPF_ALU | BPF_AND | BPF_K, k); }
  void shift_left(std::uint32_t k) { emit(BPF_ALU | BPF_LSH | BPF_K, k); }
  void store(std::uint32_t slot) { emit(BPF_ST, slot); }
  void x_from_store(std::uint32_t slot) { emit(BPF_LDX | BPF_MEM, slot); }
  void ret(std::uint32_t k) { emit(BPF_RET | BPF_K, k); }
  void jump(label to) { emit(BPF_JMP | BPF_JA, 0, to, to); }
  // To `yes` when A equals k, else to `no` (by default the next step).
  void jump_if(std::uint32_t k, label yes, label no = fall_through) { emit(BPF_JMP | BPF_JEQ | BPF_K, k, yes, no); }

  // Works out the jumps; false when the program is too long or a jump goes back or too far.
  bool finish() {
    if (overflow_) return false;
    for (std::size_t i = 0; i < size_; ++i) {
      sock_filter& s = out_.code[i];
      const fixup& f = fixups_[i];
      if (BPF_CLASS(s.code) != BPF_JMP) continue;
      const auto offset = [&](label l, std::size_t& out) {
        if (l == fall_through) return out = 0, true;
        if (at_[l] == unplaced || at_[l] <= i) return false;
        out = at_[l] - i - 1;
        return true;
      };
      std::size_t yes = 0, no = 0;
      if (!offset(f.yes, yes) || !offset(f.no, no)) return false;
      if (BPF_OP(s.code) == BPF_JA) {
        s.k = static_cast<std::uint32_t>(yes);
        continue;
      }
      if (yes > 255 || no > 255) return false;
      s.jt = static_cast<std::uint8_t>(yes);
      s.jf = static_cast<std::uint8_t>(no);
    }
    out_.size = size_;
    return true;
  }

 private:
  static constexpr label fall_through = 0xffff;
  static constexpr std::size_t unplaced = SIZE_MAX;
  struct fixup {
    label yes = fall_through, no = fall_through;
  };

  void emit(std::uint16_t code, std::uint32_t k, label yes = fall_through, label no = fall_through) {
    if (size_ == out_.code.size()) {
      overflow_ = true;
      return;
    }
    out_.code[size_] = sock_filter{code, 0, 0, k};
    fixups_[size_] = {yes, no};
    ++size_;
  }

  filter_program& out_;
  std::size_t size_ = 0;
  bool overflow_ = false;
  label next_label_ = 0;
  std::array<std::size_t, 8 * max_quoted_extensions + 16> at_ = [] {
    std::array<std::size_t, 8 * max_quoted_extensions + 16> a{};
    a.fill(unplaced);
    return a;
  }();
  std::array<fixup, std::tuple_size_v<decltype(filter_program::code)>> fixups_{};
};

constexpr std::uint32_t keep_all = 0xffffffff, keep_none = 0;
constexpr std::uint32_t ipv6_header = 40, echo_id = 4;

// The quoted IPv6 packet starts after the error's header: walk its extension
// headers as the parser does, each kind at its own length rule, up to the parser's
// bound. A holds the next header's number and X where that header starts; a load
// past the end of the packet drops it. Each step leaves by a jump of its own, as
// a conditional jump reaches at most 255 steps on.
void walk_quoted_ipv6(assembler& a, assembler::label found) {
  a.load_byte(header_size + 6);
  a.x_constant(header_size + ipv6_header);
  for (std::size_t step = 0; step < max_quoted_extensions; ++step) {
    const auto options = a.new_label(), auth = a.new_label(), fragment = a.new_label(), first = a.new_label(),
               advance = a.new_label(), to_found = a.new_label(), to_drop = a.new_label(), next = a.new_label();
    a.jump_if(next_header::icmpv6, to_found);
    a.jump_if(next_header::hop_by_hop, options);
    a.jump_if(next_header::routing, options);
    a.jump_if(next_header::destination_options, options);
    a.jump_if(next_header::fragment, fragment);
    a.jump_if(next_header::authentication, auth, to_drop);
    a.place(options);  // (length + 1) eight-byte units
    a.load_byte_at_x(1);
    a.add(1);
    a.shift_left(3);
    a.jump(advance);
    a.place(auth);  // (length + 2) four-byte words
    a.load_byte_at_x(1);
    a.add(2);
    a.shift_left(2);
    a.jump(advance);
    a.place(fragment);  // a first fragment only: a later one holds no ICMPv6 header
    a.load_half_at_x(2);
    a.and_mask(0xfff8);
    a.jump_if(0, first, to_drop);
    a.place(first);
    a.load_constant(8);
    a.place(advance);  // A: this header's length; on to the next
    a.add_x();
    a.store(0);
    a.load_byte_at_x(0);
    a.x_from_store(0);
    a.jump(next);
    a.place(to_found);
    a.jump(found);
    a.place(to_drop);
    a.ret(keep_none);
    a.place(next);
  }
  const auto to_found = a.new_label();
  a.jump_if(next_header::icmpv6, to_found);
  a.ret(keep_none);  // a longer chain than the parser reads
  a.place(to_found);
  a.jump(found);
}

}  // namespace

filter_program foreign_filter(family f, std::uint16_t id) {
  filter_program program;
  assembler a(program);
  const auto reply = a.new_label(), error = a.new_label(), quoted = a.new_label();
  // Each verdict where it is reached: the walk is too long for a jump across it.
  const auto keep_if_ours = [&] {
    const auto keep = a.new_label(), drop = a.new_label();
    a.jump_if(id, keep, drop);
    a.place(keep);
    a.ret(keep_all);
    a.place(drop);
    a.ret(keep_none);
  };
  const bool v4 = f == family::v4;
  // X: where ICMP starts, past the IPv4 header that raw IPv4 sockets see.
  if (v4)
    a.x_from_ip_header_length(0);
  else
    a.x_constant(0);
  a.load_byte_at_x(0);
  a.jump_if(types_of(f).echo_reply, reply);
  for (const std::uint8_t type : error_types(f)) a.jump_if(type, error);
  a.ret(keep_none);

  a.place(reply);
  a.load_half_at_x(echo_id);
  keep_if_ours();

  a.place(error);
  if (v4) {
    // X: the quoted request's ICMP header, less the error's own eight bytes.
    a.load_byte_at_x(header_size);
    a.and_mask(0x0f);
    a.shift_left(2);
    a.add_x();
    a.x_from_a();
    a.load_half_at_x(header_size + echo_id);
  } else {
    walk_quoted_ipv6(a, quoted);
    a.place(quoted);
    a.load_half_at_x(echo_id);
  }
  keep_if_ours();
  if (!a.finish()) program.size = 0;
  return program;
}

}  // namespace netchk::icmp
