#include <veltranquist_bridge/ed25519.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/bn.h>

namespace veltranquist_bridge::ed25519 {

namespace {
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() { return Bn(BN_new()); }
}  // namespace

bool is_valid_public_key(std::span<const std::uint8_t, 32> key) {
  // y is the little-endian value with the sign bit cleared; the point exists
  // when x^2 = (y^2 - 1) / (d y^2 + 1) has a square root modulo p.
  std::array<std::uint8_t, 32> be{};
  std::reverse_copy(key.begin(), key.end(), be.begin());
  be[0] &= 0x7F;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn();
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  BN_mod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());

  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());             // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());  // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());  // d y^2 + 1
  if (BN_is_zero(u.get())) return true;
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());  // x^2
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());                               // (p - 1) / 2
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());  // Euler's criterion
  return BN_is_one(t.get());
}

}  // namespace veltranquist_bridge::ed25519
