// The sectioned image builder judges the image's size as it reads its
// section bodies: many body files, each within a section's bound, are
// refused at the first that would carry the image past its limit, with
// the files after it never opened.
#include <gtest/gtest.h>

#include "build_command.h"
#include "test_support.h"

namespace fwdesc::test {
namespace {

TEST(BuildSectioned, ManyBodyFilesAreJudgedAgainstTheImageLimitAsTheyAreRead)
{
    // Each body a ninth of the image's limit: eight fit, the ninth does not.
    const std::size_t bodySize = tool::maxSectionedImageSize / 9 + 1;
    const std::string body = scratch().write("ninth.bin", bytes());
    fs::resize_file(body, bodySize);
    tool::sectionedRequest request;
    for (int i = 0; i < 9; ++i)
        request.sections.push_back("RTOS:1:@" + body);
    // Never reached: a builder that read every body before judging the
    // total would stop here, on a file it cannot open.
    request.sections.push_back("RTOS:1:@" + scratch().path("never-opened.bin"));
    try {
        tool::buildSectioned(request);
        FAIL() << "built an image over the limit";
    } catch (const tool::usageError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("is over " + std::to_string(tool::maxSectionedImageSize - 8 * (16 + bodySize) - 16) +
                               " bytes"),
                  std::string::npos)
            << message;
        EXPECT_EQ(message.find("never-opened"), std::string::npos) << message;
    }

    // Eight fit: the image is built, at its size.
    request.sections.resize(8);
    EXPECT_EQ(tool::buildSectioned(request).size(), 8 * (16 + bodySize));
}

// A generated body is held to the room left as well.
TEST(BuildSectioned, GeneratedBodiesAreJudgedAgainstTheRoomLeft)
{
    tool::sectionedRequest request;
    const std::size_t half = tool::maxSectionedImageSize / 2;
    request.sections = {"RTOS:1:" + std::to_string(half), "RTOS:1:" + std::to_string(half)};
    EXPECT_THROW(tool::buildSectioned(request), tool::usageError);
    request.sections[1] = "RTOS:1:" + std::to_string(tool::maxSectionedImageSize - half - 32);
    EXPECT_EQ(tool::buildSectioned(request).size(), tool::maxSectionedImageSize);
}

} // namespace
} // namespace fwdesc::test
