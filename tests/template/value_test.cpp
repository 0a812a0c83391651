/*
 * Pins down how a Value reports its kind, content, truth and fields. Accessors return a pointer
 * that is null when the value is of another kind, so the tests assert non-null before
 * dereferencing. Records are searched by name, and the same null answer covers both a missing
 * field and a value that has no fields.
 */
#include "template/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvo {
namespace {

TEST(Value, EachKindGivesItsOwnContentOnly) {
    auto b = Value::boolean(true);
    auto t = Value::text("abc");
    auto l = Value::list({Value::text("x"), Value::text("y")});
    auto r = Value::record({{"a", Value::text("1")}});

    EXPECT_EQ(b.kind(), Value::Kind::Boolean);
    ASSERT_NE(b.asBoolean(), nullptr);
    EXPECT_TRUE(*b.asBoolean());
    EXPECT_EQ(b.asText(), nullptr);

    EXPECT_EQ(t.kind(), Value::Kind::Text);
    ASSERT_NE(t.asText(), nullptr);
    EXPECT_EQ(*t.asText(), "abc");
    EXPECT_EQ(t.asList(), nullptr);

    EXPECT_EQ(l.kind(), Value::Kind::List);
    ASSERT_NE(l.asList(), nullptr);
    EXPECT_EQ(l.asList()->size(), 2u);
    EXPECT_EQ(l.asRecord(), nullptr);

    EXPECT_EQ(r.kind(), Value::Kind::Record);
    ASSERT_NE(r.asRecord(), nullptr);
    EXPECT_EQ(r.asBoolean(), nullptr);
}

// A value nobody has set therefore counts as false in a condition.
TEST(Value, DefaultIsBooleanFalse) {
    Value v;
    ASSERT_NE(v.asBoolean(), nullptr);
    EXPECT_FALSE(*v.asBoolean());
}

TEST(Value, TruthFollowsKindAndEmptiness) {
    struct Case {
        const char* what;
        Value value;
        bool want;
    };
    // Truth depends on emptiness and not on content: the text "0" and a list holding only false
    // are both true. Records differ from lists in that even an empty one is true. The stream
    // yields no elements and is still true.
    const std::vector<Case> cases = {
        {"true", Value::boolean(true), true},
        {"false", Value::boolean(false), false},
        {"text", Value::text("0"), true},
        {"empty text", Value::text(""), false},
        {"list", Value::list({Value::boolean(false)}), true},
        {"empty list", Value::list({}), false},
        {"record", Value::record({{"a", Value::boolean(false)}}), true},
        {"empty record", Value::record({}), true},
        {"stream", Value::stream([](const Value::Element&) -> Result<void> { return {}; }), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.value.truth(), c.want);
    }
}

TEST(Value, FieldFindsTheFirstOfThatName) {
    // A record may hold the same name twice; lookup returns the earlier entry, "first". Names are
    // case-sensitive, so "A" finds nothing.
    auto r = Value::record(
        {{"a", Value::text("first")}, {"b", Value::text("b")}, {"a", Value::text("second")}});
    ASSERT_NE(r.field("a"), nullptr);
    EXPECT_EQ(*r.field("a")->asText(), "first");
    ASSERT_NE(r.field("b"), nullptr);
    EXPECT_EQ(r.field("c"), nullptr);
    EXPECT_EQ(r.field("A"), nullptr);
}

TEST(Value, FieldOfANonRecordIsNull) {
    EXPECT_EQ(Value::text("a").field("a"), nullptr);
    EXPECT_EQ(Value::list({}).field("a"), nullptr);
    EXPECT_EQ(Value::boolean(true).field("a"), nullptr);
}

TEST(Value, KindNames) {
    EXPECT_EQ(Value::kindName(Value::Kind::Boolean), "boolean");
    EXPECT_EQ(Value::kindName(Value::Kind::Text), "text");
    EXPECT_EQ(Value::kindName(Value::Kind::List), "list");
    EXPECT_EQ(Value::kindName(Value::Kind::Record), "record");
    EXPECT_EQ(Value::kindName(Value::Kind::Stream), "stream");
}

TEST(Value, CopiesAreDeep) {
    auto original = Value::record({{"l", Value::list({Value::text("x")})}});
    Value copy = original;
    // Replacing the original with another kind would break a copy that still pointed into the
    // original's list.
    original = Value::boolean(false);
    ASSERT_NE(copy.field("l"), nullptr);
    EXPECT_EQ(*copy.field("l")->asList()->front().asText(), "x");
}

}  // namespace
}  // namespace quorvo
