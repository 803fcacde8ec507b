// The value types and scalar helpers give the library's bits in a caller's
// unit whatever that unit's flags: the same table evaluated by this unit (the
// library's flags) and by userflags_eval.cu (-O3 -march=native
// -ffp-contract=fast).
#include "userflags_cases.h"

#include <gtest/gtest.h>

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

TEST(UserFlags, EveryFamilyKeepsTheLibraryBits) {
  const std::vector<uf::result> lib = uf::library_build(), user = uf::user_build();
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
