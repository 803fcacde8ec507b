// The value types, scalar helpers and generators give the library's bits in a
// caller's unit whatever that unit's flags: the same table evaluated by this
// unit (the library's flags), by userflags_eval.cu (-O3 -march=native
// -ffp-contract=fast) and by userflags_fastmath.cu (-ffast-math on top).
#include "userflags_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace qelcu_userflags {
std::vector<result> library_build() { return evaluate(); }
bool user_build_has_fma();
}  // namespace qelcu_userflags

namespace uf = qelcu_userflags;

TEST(UserFlags, UnitContractsItsOwnArithmetic) {
  if (!uf::user_build_has_fma()) GTEST_SKIP() << "the target has no fused multiply-add";
  EXPECT_TRUE(uf::user_build_contracts()) << "the user-flags unit does not fuse plain code, so it proves nothing";
}

void expect_same_bits(const std::vector<uf::result>& lib, const std::vector<uf::result>& user) {
  ASSERT_EQ(lib.size(), user.size());
  std::map<std::string, int> differing;
  for (size_t i = 0; i < lib.size(); ++i) {
    ASSERT_EQ(lib[i].what, user[i].what);
    if (lib[i].bits == user[i].bits) continue;
    if (differing[lib[i].what]++ < 3)
      ADD_FAILURE() << lib[i].what << " row " << lib[i].row << ": library bits " << std::hex << lib[i].bits
                    << ", user-flag bits " << user[i].bits;
  }
  for (const auto& [what, n] : differing) ADD_FAILURE() << what << ": " << n << " results differ";
}

TEST(UserFlags, EveryFamilyKeepsTheLibraryBits) { expect_same_bits(uf::library_build(), uf::user_build()); }

TEST(UserFlags, EveryFamilyKeepsTheLibraryBitsUnderFastMath) {
  expect_same_bits(uf::library_build(), uf::fast_math_build());
}

// The edge rows' values themselves, as the library's build gives them (the
// tests above hold the other builds to these bits).
TEST(UserFlags, EdgeRowsGiveTheDefinedResults) {
  std::map<std::string, std::vector<uint64_t>> v;
  for (const uf::result& r : uf::library_build())
    if (r.what.rfind("edge ", 0) == 0) v[r.what.substr(5)].push_back(r.bits);
  const auto f = [](float x) { return uint64_t(qelcu_userflags::fbits(x)); };
  // A subnormal determinant is not singular, and a subnormal length not zero.
  float inv;
  double unit;
  std::memcpy(&inv, &v["cumat2f(tiny).inverse"][0], sizeof inv);
  std::memcpy(&unit, &v["normalize(cuvec3(1e-20))"][0], sizeof unit);
  EXPECT_NEAR(inv / 1e20f, 1.0f, 1e-3f);
  EXPECT_NEAR(unit, 1.0, 1e-3);
  EXPECT_EQ(v["fabs(-1e-40f)"][0], f(1e-40f));
  EXPECT_EQ(v["min(NaN, 1)"][0], f(1.0f));
  EXPECT_EQ(v["max(1, NaN)"][0], qelcu_userflags::dbits(1.0));
  EXPECT_EQ(v["min(-1e-40f, 1e-40f)"][0], f(-1e-40f));
  EXPECT_EQ(v["cucomp64 isnan, isinf, iszero"][0], 3u);
  for (uint64_t x : v["randnf - randnf"]) EXPECT_EQ(x, 0u);
  // Rows of (INT_MIN, -1), (INT_MIN, 0), (7, 0), (-7, -1), (0, 0).
  const std::vector<uint64_t> quot = {0x80000000u, 0, 0, 7, 0}, rem = {0, 0x80000000u, 7, 0, 0};
  EXPECT_EQ(v["truediv(int)"], quot);
  EXPECT_EQ(v["mod(int)"], rem);
  EXPECT_EQ(v["truediv(long)"][0], 0x8000000000000000ull);
  // k = -1, 63, 127, ...: each one less than a multiple of 64, a right rotation by one.
  for (uint64_t x : v["xs128pp_rotl"]) EXPECT_EQ(x, 0xC000000000000000ull);
}
