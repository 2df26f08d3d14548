// The ids of the assets whose task is running, found by the asset's name:
// a table as small as the controller's limit lets it be, with no allocation
// per task. The names stay with the owner, who numbers its assets: the
// table keeps each name's hash beside its id and asks the owner for the
// name only when the hashes match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarv::serve {

class RunningIds {
 public:
  using Id = std::uint32_t;

  static std::size_t hash(const std::string& name) { return std::hash<std::string>{}(name); }

  std::size_t size() const { return size_; }

  // Adds an id whose name (of hash `h`) is not in the table.
  void insert(std::size_t h, Id id) {
    if (2 * (size_ + 1) > cells_.size()) grow();
    std::size_t at = h & mask();
    while (cells_[at].id != kEmpty) at = (at + 1) & mask();
    cells_[at] = Cell{h, id};
    ++size_;
  }

  // The position of the id named `name` (of hash `h`), or none;
  // `name_of(id)` gives an id's name.
  template <class NameOf>
  std::optional<std::size_t> find(std::size_t h, const std::string& name, const NameOf& name_of) const {
    if (size_ == 0) return std::nullopt;
    for (std::size_t at = h & mask(); cells_[at].id != kEmpty; at = (at + 1) & mask())
      if (cells_[at].hash == h && name_of(cells_[at].id) == name) return at;
    return std::nullopt;
  }

  Id id_at(std::size_t at) const { return cells_[at].id; }

  // Removes the id at a position find gave.
  void erase_at(std::size_t at) {
    // Later cells of the same run move back, so that no search stops early.
    std::size_t next = (at + 1) & mask();
    while (cells_[next].id != kEmpty) {
      const std::size_t home = cells_[next].hash & mask();
      // The cell may fill the gap when its home is not within (at, next].
      if (((next - home) & mask()) >= ((next - at) & mask())) {
        cells_[at] = cells_[next];
        at = next;
      }
      next = (next + 1) & mask();
    }
    cells_[at].id = kEmpty;
    --size_;
  }

  template <class F>
  void for_each(const F& f) const {
    for (const Cell& c : cells_)
      if (c.id != kEmpty) f(c.id);
  }

 private:
  static constexpr Id kEmpty = UINT32_MAX;
  struct Cell {
    std::size_t hash = 0;
    Id id = kEmpty;
  };

  std::size_t mask() const { return cells_.size() - 1; }

  void grow() {
    std::vector<Cell> old = std::move(cells_);
    cells_.assign(old.empty() ? 16 : 2 * old.size(), Cell{});
    size_ = 0;
    for (const Cell& c : old)
      if (c.id != kEmpty) insert(c.hash, c.id);
  }

  std::vector<Cell> cells_;
  std::size_t size_ = 0;
};

}  // namespace tarv::serve
