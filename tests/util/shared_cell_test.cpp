#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/shared_cell.hpp"

using namespace kest;

namespace {

using Kind = BorrowError::Kind;

TEST(SharedCellTest, BorrowRules) {
    auto cell = SharedCell<std::vector<int>>::make(3, 7);
    {
        auto a = cell.borrow();
        auto b = cell.borrow();  // shared borrows coexist
        EXPECT_EQ(a->size(), 3u);
        EXPECT_EQ(&*a, &*b);
        auto w = cell.try_borrow_mut();
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().kind(), Kind::AlreadyBorrowed);
        EXPECT_STREQ(w.error().what(), "already borrowed");
    }
    {
        auto w = cell.borrow_mut();
        w->push_back(8);
        EXPECT_TRUE(cell.is_mutably_borrowed());
        auto r = cell.try_borrow();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::AlreadyMutablyBorrowed);
        auto w2 = cell.try_borrow_mut();
        ASSERT_FALSE(w2);
        EXPECT_EQ(w2.error().kind(), Kind::AlreadyMutablyBorrowed);
    }
    // Every guard released: both kinds succeed again.
    EXPECT_FALSE(cell.is_borrowed());
    EXPECT_TRUE(cell.try_borrow_mut());
    EXPECT_EQ(cell.borrow()->back(), 8);
}

// Lent guards follow the rules of the owning ones, share the counter with them and take no share
// of the value; a moved-from guard releases nothing.
TEST(SharedCellTest, LentGuardsKeepTheBorrowRulesWithoutAShare) {
    auto cell = SharedCell<int>::make(5);
    {
        auto a = cell.try_lend();
        ASSERT_TRUE(a);
        auto b = cell.borrow();
        EXPECT_EQ(cell.use_count(), 2);  // the owning guard's share only
        EXPECT_EQ(cell.try_lend_mut().error().kind(), Kind::AlreadyBorrowed);
        EXPECT_EQ(cell.try_borrow_mut().error().kind(), Kind::AlreadyBorrowed);
        auto moved = std::move(a).value();
        EXPECT_EQ(*moved, 5);
    }
    EXPECT_FALSE(cell.is_borrowed());
    {
        auto w = std::move(cell.try_lend_mut()).value();
        *w = 6;
        EXPECT_EQ(cell.try_lend().error().kind(), Kind::AlreadyMutablyBorrowed);
        EXPECT_EQ(cell.try_lend_mut().error().kind(), Kind::AlreadyMutablyBorrowed);
        EXPECT_EQ(cell.try_borrow().error().kind(), Kind::AlreadyMutablyBorrowed);
        EXPECT_EQ(cell.use_count(), 1);
    }
    EXPECT_FALSE(cell.is_borrowed());
    EXPECT_EQ(*cell.borrow(), 6);
    EXPECT_EQ(SharedCell<int>().try_lend().error().kind(), Kind::Empty);
}

TEST(SharedCellTest, HandlesShareOneValue) {
    auto a = SharedCell<std::string>::make("x");
    SharedCell<std::string> b = a;
    auto other = SharedCell<std::string>::make("x");
    EXPECT_TRUE(a.same_cell(b));
    EXPECT_FALSE(a.same_cell(other));
    EXPECT_EQ(a.use_count(), 2);
    *b.borrow_mut() += "y";
    EXPECT_EQ(*a.borrow(), "xy");
    // The borrow state is the cell's, not the handle's.
    auto guard = a.borrow_mut();
    EXPECT_FALSE(b.try_borrow());
}

// A conflict thrown inside a nested call unwinds to the boundary that reports it; every guard on
// the way is released, so the cell is usable afterwards.
TEST(SharedCellTest, ThrownConflictIsCaughtAndLeavesTheCellFree) {
    auto cell = SharedCell<int>::make(1);
    auto handler = [&] {
        auto outer = cell.borrow_mut();
        *outer = 2;
        auto inner = cell.borrow();  // a nested use of the same cell
        return *inner;
    };
    std::string reported;
    try {
        handler();
        FAIL() << "conflicting borrow was not refused";
    } catch (const std::exception& e) {
        reported = e.what();
    }
    EXPECT_EQ(reported, "already mutably borrowed");
    EXPECT_FALSE(cell.is_borrowed());
    EXPECT_EQ(*cell.borrow(), 2);  // what ran before the failure stays done

    // value() on a refused borrow throws the same error.
    auto w = cell.borrow_mut();
    EXPECT_THROW(cell.try_borrow().value(), BorrowError);
}

TEST(SharedCellTest, GuardsMoveAndOutliveHandles) {
    auto cell = SharedCell<std::string>::make("kept");
    {
        auto a = cell.borrow_mut();
        auto b = std::move(a);  // one borrow, released once
        EXPECT_TRUE(cell.is_mutably_borrowed());
    }
    EXPECT_FALSE(cell.is_borrowed());

    {
        auto r1 = cell.borrow();
        auto r2 = cell.borrow();
        r1 = std::move(r2);  // the overwritten guard releases its borrow
        EXPECT_TRUE(cell.is_borrowed());
        EXPECT_FALSE(cell.try_borrow_mut());
    }
    EXPECT_TRUE(cell.try_borrow_mut());

    // The last handle goes while a guard is held: the guard keeps the value alive.
    WeakCell<std::string> weak = cell.downgrade();
    auto guard = cell.borrow();
    cell = SharedCell<std::string>();
    EXPECT_EQ(*guard, "kept");
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(weak.upgrade().is_borrowed());
}

TEST(SharedCellTest, EmptyAndExpiredHandlesRefuseBorrows) {
    SharedCell<int> empty;
    EXPECT_FALSE(empty);
    auto r = empty.try_borrow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Empty);
    EXPECT_THROW(empty.borrow_mut(), BorrowError);

    WeakCell<int> weak;
    {
        auto cell = SharedCell<int>::make(5);
        weak = cell.downgrade();
        EXPECT_EQ(*weak.upgrade().borrow(), 5);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_FALSE(weak.upgrade());
    EXPECT_FALSE(weak.upgrade().try_borrow_mut());
}

}  // namespace
