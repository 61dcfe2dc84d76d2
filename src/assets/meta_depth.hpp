#pragma once
// How deep metadata nests. Inventories hold stacks, whose metadata holds inventories, and so on;
// a reader takes kMaxMetaDepth of them, one inside the other, and fails on the next. The writers
// keep within that, so that whatever they write reads back: a map as deep as the reader's bound
// is written without the entries that hold inventories, the cut is noted in the open CutReport
// and the writer gives false (as for texts and maps past what the format holds).
#include "assets/meta_data.hpp"

namespace kest {

// Whether the container holds inventories nested more than `levels` deep: an inventory in it is
// one level, an inventory in the metadata of a stack in that one two, and so on. Looks no deeper
// than `levels` + 1.
bool nests_deeper_than(const MetaDataContainer& m, int levels);

namespace meta_detail {

// The map writers (see bytehelper::write_short_metadata) at a depth, counted as for reading: the
// number of inventories enclosing the map.
template <typename W>
bool save_map(W& w, const MetaDataContainer& m, bool long_form, int depth);
// The stored stack record (see WeakItemStack::save), its metadata written at `depth`.
template <typename W>
bool save_stack_record(W& w, const ItemIdentifier& item, std::uint32_t quantity, const MetaDataContainer& metadata,
                       int depth);

}  // namespace meta_detail

}  // namespace kest
