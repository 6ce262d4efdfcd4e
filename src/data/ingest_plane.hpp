#pragma once
// Interface of a binned training matrix held outside host memory (a device).

#include <cstdint>
#include <vector>

namespace tavrel {

class IngestPlane {
 public:
  // Identifies the implementation by address (never by content), so an engine
  // can recognise planes of its own kind without run-time type information.
  const char* kind = nullptr;

  virtual ~IngestPlane() = default;

  // Fills the column set of the plane's own width (8-bit when every feature
  // has at most 256 bins, else 16-bit) with one column per feature of one bin
  // per row, and leaves the other set alone.
  virtual void materialize(std::vector<std::vector<std::uint8_t>>& u8_columns,
                           std::vector<std::vector<std::uint16_t>>& u16_columns) const = 0;

 protected:
  IngestPlane() = default;
  explicit IngestPlane(const char* kind_tag) noexcept : kind(kind_tag) {}
  IngestPlane(const IngestPlane&) = default;
  IngestPlane& operator=(const IngestPlane&) = default;
};

}  // namespace tavrel
