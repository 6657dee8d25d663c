// Unit proto.service: the service payloads of the envelope. A request tells
// the operator about the register (it always asks for the registration
// information); the answer brings back the registration information, receipt
// advertisements, the bound taxation and the last document.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/proto_base.h"
#include "protocol/proto_bind_taxation.h"
#include "protocol/proto_common.h"
#include "protocol/proto_reginfo.h"

namespace proto {
namespace service {

using common::TDateTime;
using common::TKeyValuePair;
using common::TTicketAd;
using common::TTicketAdInfo;

// Link quality statistics.
class TCommQuality final : public TProtoMessage<TCommQuality> {
 public:
  // avg_connect_time is the only required field; avg_ping and loss_ratio may be absent and then
  // read as 0.
  static constexpr const char kClassName[] = "TCommQuality";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "avg_connect_time", UInt32, Required, &TCommQuality::Favg_connect_time);
    f.Field(2, "avg_ping",         UInt32, Optional, &TCommQuality::Favg_ping);
    f.Field(3, "loss_ratio",       UInt32, Optional, &TCommQuality::Floss_ratio);
  }
  PROTO_PROPERTY(uint32_t, avg_connect_time, Favg_connect_time)
  PROTO_PROPERTY(uint32_t, avg_ping, Favg_ping)
  PROTO_PROPERTY(uint32_t, loss_ratio, Floss_ratio)

 private:
  uint32_t Favg_connect_time = 0;
  uint32_t Favg_ping = 0;
  uint32_t Floss_ratio = 0;
};

// TGeoPosition holds two required signed 32-bit coordinates. When geo_position is present in
// TSecurityStats, both must be set.
class TGeoPosition final : public TProtoMessage<TGeoPosition> {
 public:
  static constexpr const char kClassName[] = "TGeoPosition";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "latitude",  Int32, Required, &TGeoPosition::Flatitude);
    f.Field(2, "longitude", Int32, Required, &TGeoPosition::Flongitude);
  }
  PROTO_PROPERTY(int32_t, latitude, Flatitude)
  PROTO_PROPERTY(int32_t, longitude, Flongitude)

 private:
  int32_t Flatitude = 0;
  int32_t Flongitude = 0;
};

// Both fields of TSecurityStats are Optional, so an empty instance is valid.
class TSecurityStats final : public TProtoMessage<TSecurityStats> {
 public:
  static constexpr const char kClassName[] = "TSecurityStats";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "geo_position", Message, Optional, &TSecurityStats::Fgeo_position);
    f.Field(2, "os_version",   String,  Optional, &TSecurityStats::Fos_version);
  }
  PROTO_NESTED(TGeoPosition, geo_position, Fgeo_position)
  PROTO_STRING(os_version, Fos_version)

 private:
  TGeoPosition Fgeo_position;
  std::string Fos_version;
};

// The period the register spent offline.
class TOfflinePeriod final : public TProtoMessage<TOfflinePeriod> {
 public:
  static constexpr const char kClassName[] = "TOfflinePeriod";
  template <class F>
  static constexpr void Fields(F& f) {
    // Both ends of the period are Required TDateTime messages.
    f.Field(1, "begin_time", Message, Required, &TOfflinePeriod::Fbegin_time);
    f.Field(2, "end_time",   Message, Required, &TOfflinePeriod::Fend_time);
  }
  PROTO_NESTED(TDateTime, begin_time, Fbegin_time)
  PROTO_NESTED(TDateTime, end_time, Fend_time)

 private:
  TDateTime Fbegin_time;
  TDateTime Fend_time;
};

// Registration information of the register, its point of sale and its
// organisation; also the register's own stored copy.
class TRegInfo final : public TProtoMessage<TRegInfo> {
 public:
  static constexpr const char kClassName[] = "TRegInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    // TRegInfo numbers kkm, pos and org as 1, 2 and 3, reusing the three parts from the reginfo
    // unit.
    f.Field(1, "kkm", Message, Optional, &TRegInfo::Fkkm);
    f.Field(2, "pos", Message, Optional, &TRegInfo::Fpos);
    f.Field(3, "org", Message, Optional, &TRegInfo::Forg);
  }
  PROTO_NESTED(reginfo::TKkmRegInfo, kkm, Fkkm)
  PROTO_NESTED(reginfo::TPosRegInfo, pos, Fpos)
  PROTO_NESTED(reginfo::TOrgRegInfo, org, Forg)

 private:
  reginfo::TKkmRegInfo Fkkm;
  reginfo::TPosRegInfo Fpos;
  reginfo::TOrgRegInfo Forg;
};

// The registration information that a request reports back.
class TServiceRequestRegInfo final : public TProtoMessage<TServiceRequestRegInfo> {
 public:
  static constexpr const char kClassName[] = "TServiceRequestRegInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    // This variant drops pos, and org takes number 2, which is pos in TRegInfo. Encoded bytes of
    // one type therefore cannot be decoded as the other for that field.
    f.Field(1, "kkm", Message, Optional, &TServiceRequestRegInfo::Fkkm);
    f.Field(2, "org", Message, Optional, &TServiceRequestRegInfo::Forg);
  }
  PROTO_NESTED(reginfo::TKkmRegInfo, kkm, Fkkm)
  PROTO_NESTED(reginfo::TOrgRegInfo, org, Forg)

 private:
  reginfo::TKkmRegInfo Fkkm;
  reginfo::TOrgRegInfo Forg;
};

// TDeviceInformation consists of three optional strings; any subset may be present.
class TDeviceInformation final : public TProtoMessage<TDeviceInformation> {
 public:
  static constexpr const char kClassName[] = "TDeviceInformation";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "manufacturer",     String, Optional, &TDeviceInformation::Fmanufacturer);
    f.Field(2, "model",            String, Optional, &TDeviceInformation::Fmodel);
    f.Field(3, "firmware_version", String, Optional, &TDeviceInformation::Ffirmware_version);
  }
  PROTO_STRING(manufacturer, Fmanufacturer)
  PROTO_STRING(model, Fmodel)
  PROTO_STRING(firmware_version, Ffirmware_version)

 private:
  std::string Fmanufacturer;
  std::string Fmodel;
  std::string Ffirmware_version;
};

// One software module of the register's software.
class TModuleInformation final : public TProtoMessage<TModuleInformation> {
 public:
  static constexpr const char kClassName[] = "TModuleInformation";
  template <class F>
  static constexpr void Fields(F& f) {
    // name and version are the only Required fields of a module entry.
    f.Field(1, "name",              String,  Required, &TModuleInformation::Fname);
    f.Field(2, "version",           String,  Required, &TModuleInformation::Fversion);
    f.Field(3, "build_info",        String,  Optional, &TModuleInformation::Fbuild_info);
    f.Field(4, "device_info",       Message, Optional, &TModuleInformation::Fdevice_info);
    // List-kind repeated fields use a private TProtoBufClassList with a PROTO_NESTED accessor.
    // This differs from Array-kind fields, which are public std::vector members with
    // PROTO_PRESENCE.
    f.Field(5, "extended_infoList", List,    Repeated, &TModuleInformation::Fextended_infoList);
    f.Field(6, "build_arch",        String,  Optional, &TModuleInformation::Fbuild_arch);
  }
  PROTO_STRING(name, Fname)
  PROTO_STRING(version, Fversion)
  PROTO_STRING(build_info, Fbuild_info)
  PROTO_NESTED(TDeviceInformation, device_info, Fdevice_info)
  PROTO_NESTED(TProtoBufClassList<TKeyValuePair>, extended_infoList, Fextended_infoList)
  PROTO_STRING(build_arch, Fbuild_arch)

 private:
  std::string Fname;
  std::string Fversion;
  std::string Fbuild_info;
  TDeviceInformation Fdevice_info;
  TProtoBufClassList<TKeyValuePair> Fextended_infoList;
  std::string Fbuild_arch;
};

// The register's software and platform.
class TSoftwareInformation final : public TProtoMessage<TSoftwareInformation> {
 public:
  static constexpr const char kClassName[] = "TSoftwareInformation";
  template <class F>
  static constexpr void Fields(F& f) {
    // Each entry of module_infosList is a TModuleInformation, so every module must carry a name
    // and a version.
    f.Field(1, "module_infosList", List,   Repeated, &TSoftwareInformation::Fmodule_infosList);
    f.Field(2, "hardware_arch",    String, Optional, &TSoftwareInformation::Fhardware_arch);
    f.Field(3, "os_family",        String, Optional, &TSoftwareInformation::Fos_family);
    f.Field(4, "os_version",       String, Optional, &TSoftwareInformation::Fos_version);
    f.Field(5, "os_extended_info", String, Optional, &TSoftwareInformation::Fos_extended_info);
    f.Field(6, "runtime_version",  String, Optional, &TSoftwareInformation::Fruntime_version);
    f.Field(7, "partner_id",       UInt32, Optional, &TSoftwareInformation::Fpartner_id);
  }
  PROTO_NESTED(TProtoBufClassList<TModuleInformation>, module_infosList, Fmodule_infosList)
  PROTO_STRING(hardware_arch, Fhardware_arch)
  PROTO_STRING(os_family, Fos_family)
  PROTO_STRING(os_version, Fos_version)
  PROTO_STRING(os_extended_info, Fos_extended_info)
  PROTO_STRING(runtime_version, Fruntime_version)
  PROTO_PROPERTY(uint32_t, partner_id, Fpartner_id)

 private:
  TProtoBufClassList<TModuleInformation> Fmodule_infosList;
  std::string Fhardware_arch;
  std::string Fos_family;
  std::string Fos_version;
  std::string Fos_extended_info;
  std::string Fruntime_version;
  uint32_t Fpartner_id = 0;
};

// The service payload of a request. A new one asks for the registration
// information already: `get_reg_info` is required and preset to True, so it
// encodes as that one field until the caller adds more.
class TServiceRequest final : public TProtoMessage<TServiceRequest> {
 public:
  static constexpr const char kClassName[] = "TServiceRequest";
  template <class F>
  static constexpr void Fields(F& f) {
    // The field numbers skip 2 and jump from 12 to 60 for auxiliaryList.
    f.Field(1,  "comm_quality",             Message, Optional, &TServiceRequest::Fcomm_quality);
    f.Field(3,  "security_stats",           Message, Optional, &TServiceRequest::Fsecurity_stats);
    f.Field(4,  "offline_period",           Message, Optional, &TServiceRequest::Foffline_period);
    f.Field(5,  "nomenclature_version",     UInt32,  Optional, &TServiceRequest::Fnomenclature_version);
    f.Field(6,  "ticket_ad_infosList",      List,    Repeated, &TServiceRequest::Fticket_ad_infosList);
    // get_reg_info is the only Required field of the request.
    f.Field(7,  "get_reg_info",             Bool,    Required, &TServiceRequest::Fget_reg_info);
    f.Field(8,  "get_binded_taxation",      Bool,    Optional, &TServiceRequest::Fget_binded_taxation);
    f.Field(9,  "marker",                   UInt64,  Optional, &TServiceRequest::Fmarker);
    // Field 10 is Bytes-kind data kept in a std::string through PROTO_STRING. The structured form
    // is field 11, and both are Optional and independent of each other.
    f.Field(10, "software_information_old", Bytes,   Optional, &TServiceRequest::Fsoftware_information_old);
    f.Field(11, "software_information",     Message, Optional, &TServiceRequest::Fsoftware_information);
    f.Field(12, "reg_info",                 Message, Optional, &TServiceRequest::Freg_info);
    f.Field(60, "auxiliaryList",            List,    Repeated, &TServiceRequest::FauxiliaryList);
  }
  // The member default of Fget_reg_info is false, so this constructor is what makes a new request
  // carry true. It goes through the property setter rather than the initializer.
  TServiceRequest() { get_reg_info(true); }

  PROTO_NESTED(TCommQuality, comm_quality, Fcomm_quality)
  PROTO_NESTED(TSecurityStats, security_stats, Fsecurity_stats)
  PROTO_NESTED(TOfflinePeriod, offline_period, Foffline_period)
  PROTO_PROPERTY(uint32_t, nomenclature_version, Fnomenclature_version)
  PROTO_NESTED(TProtoBufClassList<TTicketAdInfo>, ticket_ad_infosList, Fticket_ad_infosList)
  PROTO_PROPERTY(bool, get_reg_info, Fget_reg_info)
  PROTO_PROPERTY(bool, get_binded_taxation, Fget_binded_taxation)
  PROTO_PROPERTY(uint64_t, marker, Fmarker)
  PROTO_STRING(software_information_old, Fsoftware_information_old)
  PROTO_NESTED(TSoftwareInformation, software_information, Fsoftware_information)
  PROTO_NESTED(TServiceRequestRegInfo, reg_info, Freg_info)
  PROTO_NESTED(TProtoBufClassList<TKeyValuePair>, auxiliaryList, FauxiliaryList)

 private:
  TCommQuality Fcomm_quality;
  TSecurityStats Fsecurity_stats;
  TOfflinePeriod Foffline_period;
  uint32_t Fnomenclature_version = 0;
  TProtoBufClassList<TTicketAdInfo> Fticket_ad_infosList;
  bool Fget_reg_info = false;
  bool Fget_binded_taxation = false;
  uint64_t Fmarker = 0;
  std::string Fsoftware_information_old;
  TSoftwareInformation Fsoftware_information;
  TServiceRequestRegInfo Freg_info;
  TProtoBufClassList<TKeyValuePair> FauxiliaryList;
};

// TLastDocumentInfo requires the shift number and leaves the 64-bit document number Optional. The
// request types in the report unit carry the same pair of fields.
class TLastDocumentInfo final : public TProtoMessage<TLastDocumentInfo> {
 public:
  static constexpr const char kClassName[] = "TLastDocumentInfo";
  template <class F>
  static constexpr void Fields(F& f) {
    f.Field(1, "fr_shift_number",         UInt32, Required, &TLastDocumentInfo::Ffr_shift_number);
    f.Field(2, "printed_document_number", UInt64, Optional, &TLastDocumentInfo::Fprinted_document_number);
  }
  PROTO_PROPERTY(uint32_t, fr_shift_number, Ffr_shift_number)
  PROTO_PROPERTY(uint64_t, printed_document_number, Fprinted_document_number)

 private:
  uint32_t Ffr_shift_number = 0;
  uint64_t Fprinted_document_number = 0;
};

// The service payload of an answer. No field is required.
class TServiceResponse final : public TProtoMessage<TServiceResponse> {
 public:
  static constexpr const char kClassName[] = "TServiceResponse";
  template <class F>
  static constexpr void Fields(F& f) {
    // ticket_adsList is Array kind, backed by the public vector below. auxiliaryList here is
    // number 30, not the 60 it has in TServiceRequest.
    f.Field(1,  "ticket_adsList",     Array,   Repeated, &TServiceResponse::ticket_adsList);
    f.Field(2,  "reg_info",           Message, Optional, &TServiceResponse::Freg_info);
    // The bound taxation message comes from the bind_taxation unit and is only held and copied
    // here.
    f.Field(3,  "binded_taxation",    Message, Optional, &TServiceResponse::Fbinded_taxation);
    f.Field(4,  "last_document_info", Message, Optional, &TServiceResponse::Flast_document_info);
    f.Field(30, "auxiliaryList",      List,    Repeated, &TServiceResponse::FauxiliaryList);
  }
  PROTO_NESTED(TRegInfo, reg_info, Freg_info)
  PROTO_NESTED(bind_taxation::TBindedTaxation, binded_taxation, Fbinded_taxation)
  PROTO_NESTED(TLastDocumentInfo, last_document_info, Flast_document_info)
  PROTO_NESTED(TProtoBufClassList<TKeyValuePair>, auxiliaryList, FauxiliaryList)

  std::vector<TTicketAd> ticket_adsList;
  PROTO_PRESENCE(ticket_adsList, ticket_adsList)

 private:
  // The answer holds the full TRegInfo, including pos, unlike the request's
  // TServiceRequestRegInfo.
  TRegInfo Freg_info;
  bind_taxation::TBindedTaxation Fbinded_taxation;
  TLastDocumentInfo Flast_document_info;
  TProtoBufClassList<TKeyValuePair> FauxiliaryList;
};

}  // namespace service
}  // namespace proto
