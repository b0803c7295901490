// The descriptor owner: one close per descriptor, by whoever holds it last, and none by an owner
// that moved it on or released it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace pelsar {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_descriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, TheLastHolderClosesAndMovedFromOwnersLeaveItAlone) {
    const int fd = open_descriptor();
    {
        UniqueFd first(fd);
        UniqueFd second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_FALSE(first);
        {
            UniqueFd third;
            third = std::move(second);
            EXPECT_EQ(third.get(), fd);
            EXPECT_TRUE(third);
        }
        EXPECT_FALSE(is_open(fd));
        // The number is free again; a descriptor opened now usually gets it. The moved-from
        // owners going out of scope must not close it.
        const int reused = open_descriptor();
        UniqueFd keeper(reused);
        first = UniqueFd();
        second.reset();
        EXPECT_TRUE(is_open(reused));
    }
}

TEST(UniqueFd, AssignmentAndResetCloseWhatWasHeld) {
    const int a = open_descriptor();
    const int b = open_descriptor();
    UniqueFd holder(a);
    UniqueFd other(b);
    holder = std::move(other);
    EXPECT_FALSE(is_open(a));
    EXPECT_EQ(holder.get(), b);

    UniqueFd& same = holder;
    holder = std::move(same);
    EXPECT_TRUE(is_open(b));
    holder.reset(b);
    EXPECT_TRUE(is_open(b));

    const int c = open_descriptor();
    holder.reset(c);
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(c));
    holder.reset();
    EXPECT_FALSE(is_open(c));
    EXPECT_EQ(holder.get(), -1);
}

TEST(UniqueFd, ReleaseHandsTheDescriptorOverOpen) {
    const int fd = open_descriptor();
    int released = -1;
    {
        UniqueFd holder(fd);
        released = holder.release();
        EXPECT_EQ(holder.get(), -1);
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
}

}  // namespace
}  // namespace pelsar
