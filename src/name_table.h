#pragma once
// NameTable: a map from short texts (names) to values, held in one flat array of slots. A lookup
// hashes the name once and reads consecutive slots, most often only the first: each slot keeps
// the name's hash beside the name, so a slot of another name is passed over on its hash alone,
// and a short name sits inside the slot itself (the string's own small-text storage), so the
// name found is compared without reading anywhere else.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvo {

// Open addressing with linear probing. A removal moves the slots after it back into the gap
// (no markers of removed entries), so a lookup of a name the table does not hold stops at the
// first empty slot. The array doubles whenever it would become more than three quarters full.
// Not safe for concurrent use, except that const members may run side by side.
template <class Value>
class NameTable {
public:
    struct Entry {
        std::string name;
        Value value;
    };

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

    // The value held for `name`, or null; valid until the table next changes.
    [[nodiscard]] const Value* find(std::string_view name) const {
        if (size_ == 0) return nullptr;
        const std::size_t hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.hash == kEmpty) return nullptr;
            if (slot.hash == hash && slot.entry.name == name) return &slot.entry.value;
        }
    }
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }

    // Adds `name` with `value` when the table holds no entry for it; whether it added.
    bool insert(std::string_view name, Value value) {
        if ((size_ + 1) * 4 > slots_.size() * 3) grow();
        const std::size_t hash = hashOf(name);
        std::size_t i = hash & mask_;
        for (; slots_[i].hash != kEmpty; i = (i + 1) & mask_) {
            if (slots_[i].hash == hash && slots_[i].entry.name == name) return false;
        }
        slots_[i].hash = hash;
        slots_[i].entry.name.assign(name.data(), name.size());
        slots_[i].entry.value = std::move(value);
        ++size_;
        return true;
    }

    // Removes the entry for `name` and gives it, or gives nothing when there is none.
    std::optional<Entry> erase(std::string_view name) {
        if (size_ == 0) return std::nullopt;
        const std::size_t hash = hashOf(name);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            if (slots_[i].hash == kEmpty) return std::nullopt;
            if (slots_[i].hash == hash && slots_[i].entry.name == name) return takeAt(i);
        }
    }

    // Removes some entry and gives it, the table not empty. Successive calls sweep the array from
    // where the last one stopped, so that no part of it is taken from again and again.
    Entry eraseAny() {
        while (slots_[sweep_].hash == kEmpty) sweep_ = (sweep_ + 1) & mask_;
        return takeAt(sweep_);
    }

    // Removes every entry; the array keeps its size.
    void clear() {
        if (size_ == 0) return;
        for (Slot& slot : slots_) {
            if (slot.hash != kEmpty) vacate(slot);
        }
        size_ = 0;
    }

private:
    struct Slot {
        std::size_t hash = kEmpty;
        Entry entry{};
    };
    static constexpr std::size_t kEmpty = 0;
    static constexpr std::size_t kInitialSlots = 16;

    // Never kEmpty: the top bit is always set, which the slot index (the low bits) never sees.
    static std::size_t hashOf(std::string_view name) {
        constexpr std::size_t kTop = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
        return std::hash<std::string_view>{}(name) | kTop;
    }

    static void vacate(Slot& slot) {
        slot.hash = kEmpty;
        slot.entry.name = std::string();  // gives back a long name's storage
        slot.entry.value = Value();
    }

    // Takes the entry at slot `i` out, then moves back each following slot whose entry may sit
    // at the gap (its probe from its own start passes the gap), until an empty slot.
    Entry takeAt(std::size_t i) {
        Entry taken = std::move(slots_[i].entry);
        vacate(slots_[i]);
        --size_;
        std::size_t gap = i;
        for (std::size_t j = (i + 1) & mask_; slots_[j].hash != kEmpty; j = (j + 1) & mask_) {
            const std::size_t home = slots_[j].hash & mask_;
            // Distance from home to j against distance from home to the gap, both going forward.
            if (((j - home) & mask_) < ((j - gap) & mask_)) continue;
            slots_[gap].hash = slots_[j].hash;
            slots_[gap].entry = std::move(slots_[j].entry);
            vacate(slots_[j]);
            gap = j;
        }
        return taken;
    }

    void grow() {
        std::vector<Slot> old = std::exchange(
            slots_, std::vector<Slot>(slots_.empty() ? kInitialSlots : slots_.size() * 2));
        mask_ = slots_.size() - 1;
        sweep_ = 0;
        for (Slot& slot : old) {
            if (slot.hash == kEmpty) continue;
            std::size_t i = slot.hash & mask_;
            while (slots_[i].hash != kEmpty) i = (i + 1) & mask_;
            slots_[i].hash = slot.hash;
            slots_[i].entry = std::move(slot.entry);
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
    std::size_t sweep_ = 0;  // where eraseAny looks first
};

}  // namespace quorvo
