// The small records, enumerations and the stored-object base class that
// several subsystems share (reach them through foundation/uTypes.h). Every
// record field is public and reaches JSON under its own name; enumerations
// are written as their ordinal, Booleans as true/false.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/money.h"

// ---- Enumerations (ordinals from 0 in the order given) ----------------------

// Role of a cash-desk operator; the API admits operations by role.
enum TKKMOperatorRole : uint8_t { lrUnknown, lrAdministrator, lrSeniorCashier, lrCashier };

// A register's shift state.
enum TShiftState : uint8_t { ssClosed, ssOpened };

// A register's local consistency state; a register not in lsOK refuses API
// work.
enum TKKMLocalState : uint8_t { lsOK, lsValuesConflict };

// Outcome of invoking an API operation by name.
enum TMethodExecutionResult : uint8_t { erOk, erMethodNotFound, erMethodException };

// Kind of receipt printer attached to a register.
enum TPrinterType : uint8_t { ptUnknown, ptCOM, ptVCL, ptBluetooth };

// ---- Records ------------------------------------------------------------------

// An operator of the cash desk: one row of table TKKMOperator, and part of
// the receipt request. An operator is inserted when ID is below 1.
struct TKKMOperator {
  int32_t ID = 0;
  std::string name;
  std::string access_pin;  // unique among operators; the API finds the operator by it
  TKKMOperatorRole role = lrUnknown;

  BREVANTO_JSON_FIELDS {
    v("ID", s.ID);
    v("name", s.name);
    v("access_pin", s.access_pin);
    v("role", s.role);
  }
};

// The operator of the exchanges that no operator starts (registration
// information, offline-queue replay): ID 0, empty name and PIN, lrUnknown.
// Shared and never modified.
extern const TKKMOperator emptyKKMOperator;

// Fixed header of every message on the operator link: 18 bytes,
// little-endian, no padding, fields in this order. Its wire form is the
// link's (engine/ofd_link.h).
struct THeader {
  uint16_t AppCode = 0;
  uint16_t Version = 0;
  uint32_t Size = 0;
  uint32_t ID = 0;
  uint32_t token = 0;
  uint16_t ReqNum = 0;

  BREVANTO_JSON_FIELDS {
    v("AppCode", s.AppCode);
    v("Version", s.Version);
    v("Size", s.Size);
    v("ID", s.ID);
    v("token", s.token);
    v("ReqNum", s.ReqNum);
  }
};

// One UDP notification between instances, sent as a JSON object.
struct TNotifyPacket {
  std::string guid_sender;    // the sending instance's id
  std::string guid_receiver;  // the channel identifier
  uint32_t kkm_ofd_id = 0;    // the register
  uint8_t kkm_status = 0;     // 1 held, 0 released, 255 roll call

  BREVANTO_JSON_FIELDS {
    v("guid_sender", s.guid_sender);
    v("guid_receiver", s.guid_receiver);
    v("kkm_ofd_id", s.kkm_ofd_id);
    v("kkm_status", s.kkm_status);
  }
};

// One entry of the busy list of registers.
struct TKKMBusyRecord {
  uint32_t ofd_id = 0;
  std::string handler_guid;     // id of the instance that holds the register
  std::string handler_address;  // that instance's IP address

  // How this instance sees the hold; never sent. A claim is a hold its
  // holder has announced but not yet confirmed: it may still give way to a
  // crossing hold. `heard`: when the holder last announced it (for an own
  // entry, when it was entered); `asked`: when a roll call asked about it
  // (the zero time while nobody asked).
  using TTime = std::chrono::steady_clock::time_point;
  bool claim = false;
  TTime heard{};
  TTime asked{};

  BREVANTO_JSON_FIELDS {
    v("ofd_id", s.ofd_id);
    v("handler_guid", s.handler_guid);
    v("handler_address", s.handler_address);
  }
};

// One amount per operation type, indexed by the ordinal of
// proto::common::TOperationTypeEnum (buy, buy return, sell, sell return).
// JSON: an array of exactly 4 numbers; extra elements read are ignored.
using TSimpleNonNullableSum = std::array<TMoneyValue, 4>;

// A register's VAT certificate.
struct TVATCertificate {
  std::string series;
  std::string number;
  bool is_printable = false;

  BREVANTO_JSON_FIELDS {
    v("series", s.series);
    v("number", s.number);
    v("is_printable", s.is_printable);
  }
};

// The receipt printer attached to a register (kept and stored only).
struct TPrinterEntity {
  int32_t ID = 0;
  std::string name;
  TPrinterType type = ptUnknown;

  BREVANTO_JSON_FIELDS {
    v("ID", s.ID);
    v("name", s.name);
    v("type", s.type);
  }
};

// ---- Stored objects -----------------------------------------------------------

// Base of every object stored as one JSON row of the table named after its
// class (ClassName()). ID is the row's key, 0 while the object has no row;
// the stored JSON leaves it out and loading sets it from the key column.
//
// A derived class lists its own fields, then the base's, and declares
// BREVANTO_DB_CLASS so that the four JSON operations (and any conversion
// through a TSimpleDBClass reference) see the whole object:
//
//   class TKKMObject : public TSimpleDBClass {
//     BREVANTO_DB_CLASS(TKKMObject)
//    public:
//     uint32_t ofd_id = 0;
//     BREVANTO_JSON_FIELDS {
//       v("ofd_id", s.ofd_id);
//       TSimpleDBClass::JsonFields(s, v);
//     }
//   };
//
// The JSON of a derived class thus ends with "ID".
class TSimpleDBClass {
 public:
  int32_t ID = 0;

  TSimpleDBClass() = default;
  TSimpleDBClass(const TSimpleDBClass&) = default;
  TSimpleDBClass& operator=(const TSimpleDBClass&) = default;
  virtual ~TSimpleDBClass() = default;

  // Name of the class, which is also the name of its table.
  virtual const char* ClassName() const { return "TSimpleDBClass"; }

  // The object as JSON text, compact unless Ident; date-times in UTC with a
  // "Z" when UniversalTime.
  std::string AsJSON(bool Ident = false, bool UniversalTime = false,
                     TMemberVisibilities Visibilities = kDefaultVisibilities) const;
  // The object as a JSON object tree.
  TJSONValue AsJSONObject(TMemberVisibilities Visibilities = kDefaultVisibilities) const;
  // Fills the members present in the JSON (text or object tree). Raises
  // EJSONParseError for malformed text, EJSONConvertError for bad values or
  // JSON that is no object.
  void AssignFromJSON(std::string_view text, TMemberVisibilities Visibilities = kDefaultVisibilities);
  void AssignFromJSON(const char* text, TMemberVisibilities Visibilities = kDefaultVisibilities) {
    AssignFromJSON(std::string_view(text), Visibilities);
  }
  void AssignFromJSON(const std::string& text, TMemberVisibilities Visibilities = kDefaultVisibilities) {
    AssignFromJSON(std::string_view(text), Visibilities);
  }
  void AssignFromJSON(const TJSONValue& tree, TMemberVisibilities Visibilities = kDefaultVisibilities);

  BREVANTO_JSON_FIELDS { v("ID", s.ID); }

  // Member-wise JSON of the most derived class (inside an open object).
  virtual void WriteJSONMembers(TJSONWriter& w) const { JSONWriteMembers(w, *this); }
  virtual void ReadJSONMembers(const TJSONValue& obj, const TJSONReadContext& ctx) {
    JSONReadMembers(obj, *this, ctx);
  }

  // Any object derived from TSimpleDBClass, wherever it appears as a member,
  // converts through the virtual operations above.
  friend void WriteJSONValue(TJSONWriter& w, const TSimpleDBClass& x) {
    w.BeginObject();
    x.WriteJSONMembers(w);
    w.EndObject();
  }
  friend void ReadJSONValue(const TJSONValue& node, TSimpleDBClass& x, const TJSONReadContext& ctx) {
    if (node.is_null()) return;
    if (!node.is_object()) {
      throw EJSONConvertError(std::string("JSON object expected but ") + JSONKindName(node) + " found");
    }
    x.ReadJSONMembers(node, ctx);
  }
};

// Overrides ClassName and the member-wise JSON of a class derived from
// TSimpleDBClass; place it first in the class body (it ends in public:).
#define BREVANTO_DB_CLASS(Class)                                                   \
 public:                                                                          \
  const char* ClassName() const override { return #Class; }                       \
  void WriteJSONMembers(TJSONWriter& w) const override { JSONWriteMembers(w, *this); } \
  void ReadJSONMembers(const TJSONValue& obj, const TJSONReadContext& ctx) override { \
    JSONReadMembers(obj, *this, ctx);                                             \
  }                                                                               \
                                                                                  \
 public:
