#pragma once
// What every step of a sync cycle is given, made by its caller for each cycle:
// the client and bearer of the gateway, the folder, who this installation is,
// and the handle whose lock and status the cycle uses.
#include <memory>
#include <string>

#include <veltranquist_bridge/drive/client.hpp>
#include <veltranquist_bridge/drive/root.hpp>
#include <veltranquist_bridge/drive/status.hpp>
#include <veltranquist_identifiers/documents.hpp>

namespace veltranquist_bridge::drive {

struct DriveContext {
  DriveClient client;
  std::string bearer;
  DriveRoot root;
  veltranquist_identifiers::DriveDeviceId device_id;
  // The computer's host name, or "this device": names conflict copies.
  std::string device_label;
  std::shared_ptr<DriveHandle> handle;
};

}  // namespace veltranquist_bridge::drive
