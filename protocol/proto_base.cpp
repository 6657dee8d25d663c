/*
 * Holds the message base's out-of-line parts: the side table of presence and required marks for
 * field numbers outside 0..63, the errors raised when required fields are missing, the stream
 * forms, and SaveToString, which encodes through one reusable writer per thread.
 */
#include "protocol/proto_base.h"

#include <algorithm>
#include <istream>
#include <iterator>
#include <ostream>

#include <fmt/format.h>

namespace proto {

// Reached only from AllRequiredFieldsValid after it has checked that FOther exists, so there is no
// null test here.
bool TAbstractProtoBufClass::OtherRequiredValid() const {
  for (const TOtherState& s : *FOther)
    if (s.Required && !s.HasValue) return false;
  return true;
}

void TAbstractProtoBufClass::AddRequiredField(int32_t n) {
  if (IsBit(n)) {
    FRequired |= uint64_t(1) << n;
    return;
  }
  OtherState(n).Required = true;
}

bool TAbstractProtoBufClass::OtherHasValue(int32_t n) const {
  if (!FOther) return false;
  for (const TOtherState& s : *FOther)
    if (s.Field == n) return s.HasValue;
  return false;
}

void TAbstractProtoBufClass::SetOtherState(int32_t n, bool value) { OtherState(n).HasValue = value; }

// Linear search, creating a neither-required-nor-present entry on first use.
TAbstractProtoBufClass::TOtherState& TAbstractProtoBufClass::OtherState(int32_t n) {
  if (!FOther) FOther = std::make_unique<std::vector<TOtherState>>();
  for (TOtherState& s : *FOther) {
    if (s.Field == n) return s;
  }
  FOther->push_back({n, false, false});
  return FOther->back();
}

// Relies on ResetLoadState's FOther check; required marks are kept.
void TAbstractProtoBufClass::ResetOtherLoadState() {
  for (TOtherState& s : *FOther) s.HasValue = false;
}

void TAbstractProtoBufClass::RaiseSaving() const {
  throw EStreamError(fmt::format("Saving {}: not all required fields have been set", ClassName()));
}

void TAbstractProtoBufClass::RaiseLoading() const {
  throw EStreamError(fmt::format("Loading {}: not all required fields have been loaded", ClassName()));
}

void TAbstractProtoBufClass::LoadFromStream(std::istream& Stream) {
  std::string bytes((std::istreambuf_iterator<char>(Stream)), std::istreambuf_iterator<char>());
  LoadFromString(bytes);
}

void TAbstractProtoBufClass::SaveToStream(std::ostream& Stream) const {
  TProtoBufOutput out;
  SaveToBuf(out);
  std::string_view bytes = out.View();
  Stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// One writer per thread serves every SaveToString: after the first messages
// it has the capacity of a typical envelope, so an encoding costs one
// allocation (the result) instead of a chain of regrowths. A writer that grew
// past kKeepCapacity for an unusual message is let go afterwards.
constexpr size_t kKeepCapacity = size_t(1) << 20;

struct TScratchWriter {
  TProtoBufOutput Out{4096};
  bool InUse = false;
};

}  // namespace

std::string TAbstractProtoBufClass::SaveToString() const {
  static thread_local TScratchWriter scratch;
  // InUse is set while the shared writer is encoding, so a SaveToString reached again on the same
  // thread during that encoding gets its own 512-byte writer instead of clearing the shared one
  // mid-use.
  if (scratch.InUse) {
    TProtoBufOutput out(512);
    SaveToBuf(out);
    return out.TakeString();
  }
  // The destructor also runs when SaveToBuf throws for a missing required field, so InUse is
  // always cleared and the writer emptied for the next call.
  struct TRelease {
    TScratchWriter& S;
    ~TRelease() {
      S.InUse = false;
      if (S.Out.Capacity() > kKeepCapacity) S.Out.TakeString();
      S.Out.Clear();
    }
  } release{scratch};
  scratch.InUse = true;
  scratch.Out.Clear();
  SaveToBuf(scratch.Out);
  // Copies the bytes out; the writer keeps its buffer for the next call.
  return std::string(scratch.Out.View());
}

}  // namespace proto
