/*
 * Exercises the field allocator in two ways: through a Beast request whose fields take their
 * memory from it, and by taking and giving back blocks directly. A block given back joins a list
 * of the thread that gave it, and a later take of the same block size on that thread can reuse it.
 * The tests that count kept blocks do so on a new thread, whose lists start empty, and they skip
 * or expect zero under the address sanitizer.
 */
#include "internal/platform/http/transport/field_allocator.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <thread>
#include <vector>

namespace talvora::http {
namespace {

using Fields = boost::beast::http::basic_fields<FieldAllocator<char>>;
using Request = boost::beast::http::request<boost::beast::http::string_body, Fields>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kBlocksKept = false;  // the sanitizer build hands every block back to the heap
#elif defined(__has_feature)
// Clang reports the sanitizer through __has_feature. The call stays inside this branch because a
// compiler that lacks it could not parse the expression.
constexpr bool kBlocksKept = !__has_feature(address_sanitizer);
#else
constexpr bool kBlocksKept = true;
#endif

// Fields of every length across the kept sizes and beyond: a block smaller than its field, or
// one handed out twice, would show as a value that changed when later fields were written.
TEST(FieldAllocatorTest, FieldsOfEveryLengthKeepTheirValues) {
    // The request is destroyed at the end of each round and gives its blocks back, so later rounds
    // can write into blocks already used.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Request fields;
        std::vector<std::string> values;
        for (std::size_t length = 0; length <= 2 * field_blocks::kLargestKept; length += 7) {
            // Neighbouring lengths get different letters (0 gives a, 7 gives h, 14 gives o), so a
            // value overwritten by the next one shows.
            std::string value(length, static_cast<char>('a' + length % 26));
            fields.insert("X-Field-" + std::to_string(length), value);
            values.push_back(std::move(value));
        }
        std::size_t i = 0;
        for (std::size_t length = 0; length <= 2 * field_blocks::kLargestKept; length += 7, ++i) {
            EXPECT_EQ(fields["X-Field-" + std::to_string(length)], values[i]);
        }
        fields.erase("X-Field-7");
        fields.set("X-Field-14", std::string(300, 'z'));
        EXPECT_EQ(fields["X-Field-14"], std::string(300, 'z'));
        // Lengths rise in sevens, so index 3 is length 21, the neighbour of the field just
        // replaced by a longer one.
        EXPECT_EQ(fields["X-Field-21"], values[3]);
        const std::string target = "/appointments/" + std::string(200, '9');
        fields.method_string("PATCH");
        fields.target(target);
        EXPECT_EQ(fields.method_string(), "PATCH");
        EXPECT_EQ(fields.target(), target);
        EXPECT_EQ(fields["X-Field-28"], values[4]);
    }
}

TEST(FieldAllocatorTest, ABlockGivenBackServesTheNextOfItsSize) {
    if (!kBlocksKept) {
        GTEST_SKIP() << "blocks are not kept in the sanitizer build";
    }
    // A thread of its own, whose lists no earlier test has filled.
    std::thread([] {
        void* first = field_blocks::Take(80);
        field_blocks::Give(first, 80);
        EXPECT_EQ(field_blocks::KeptByThisThread(), 1U);
        void* second = field_blocks::Take(100);  // the same size of block
        EXPECT_EQ(second, first);
        EXPECT_EQ(field_blocks::KeptByThisThread(), 0U);
        field_blocks::Give(second, 100);
    }).join();
}

TEST(FieldAllocatorTest, AThreadKeepsABoundedNumberOfBlocks) {
    std::thread([] {
        const std::size_t large = field_blocks::kLargestKept + 1;
        void* block = field_blocks::Take(large);
        field_blocks::Give(block, large);
        EXPECT_EQ(field_blocks::KeptByThisThread(), 0U) << "a large block is never kept";

        std::vector<void*> blocks;
        // All blocks are taken before the first goes back; taking and giving in turn could reuse a
        // single block and never fill the list.
        for (std::size_t i = 0; i < 4 * field_blocks::kKeptPerSize; ++i) {
            blocks.push_back(field_blocks::Take(40));
        }
        for (void* taken : blocks) {
            field_blocks::Give(taken, 40);
        }
        EXPECT_EQ(field_blocks::KeptByThisThread(), kBlocksKept ? field_blocks::kKeptPerSize : 0U);
    }).join();
}

TEST(FieldAllocatorTest, ABlockGivenBackOnAnotherThreadJoinsThatThreadsBlocks) {
    void* block = field_blocks::Take(60);
    std::size_t keptThere = 0;
    std::thread([&] {
        field_blocks::Give(block, 60);
        // Counted on the thread that gave the block back, since the lists are per thread; the join
        // makes the value ready for the check below.
        keptThere = field_blocks::KeptByThisThread();
    }).join();
    EXPECT_EQ(keptThere, kBlocksKept ? 1U : 0U);
}

}  // namespace
}  // namespace talvora::http
