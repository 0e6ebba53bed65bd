// OT_PAR_CUDA_DEVICES: which ordinals a text lists.
#include "gpu/cuda/cuda_device_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/testing/case_name.h"

namespace ot {
namespace {

struct ListCase {
  const char* name;
  std::string text;
  std::vector<int32_t> listed;  // of ordinals 0..11
};

class DeviceListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(DeviceListTest, ListsExactlyTheNumbersInTheText) {
  const ListCase& c = GetParam();
  std::vector<int32_t> listed;
  for (int32_t device = 0; device < 12; ++device) {
    if (cudaDeviceListed(c.text, device)) listed.push_back(device);
  }
  EXPECT_EQ(listed, c.listed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DeviceListTest,
    ::testing::Values(ListCase{"one", "1", {1}}, ListCase{"two out of order", "1,0", {0, 1}},
                      ListCase{"repeated", "0,0", {0}}, ListCase{"minus only separates", "-1", {1}},
                      ListCase{"lone comma", ",", {}}, ListCase{"empty", "", {}},
                      ListCase{"letters separate", "gpu3 and 7x", {3, 7}},
                      ListCase{"leading zeros", "007,0010", {7, 10}},
                      ListCase{"last number ends the text", "2 11", {2, 11}},
                      ListCase{"beyond 32 bits names nothing", "4294967297,99999999999", {}},
                      ListCase{"ten digits that fit", "0000000005", {5}}),
    ot::testing::RowName());

TEST(DeviceList, LargestOrdinalStillFits) {
  EXPECT_TRUE(cudaDeviceListed("2147483647", 2147483647));
  EXPECT_FALSE(cudaDeviceListed("2147483648", 0));
}

}  // namespace
}  // namespace ot
