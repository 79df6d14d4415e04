#pragma once

// Names that several parts of the bridge (and its tests) must spell alike. Plain character arrays, so that
// they are ready before any static initialiser reads them.
namespace Veltrano {

// The keys of the two workers in the registry; the antivirus worker's key is also its name on the wire.
inline constexpr char kAntivirusWorkerKey[] = "BITDEFENDER_PW";
inline constexpr char kIpcWorkerKey[] = "IPC_PW";

// The agent service's local server.
inline constexpr char kServerName[] = "bitdefender_ipc";

// Where the SDK's installer records its folder.
inline constexpr char kSdkRegistryKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Endpoint Security";
inline constexpr char kSdkRegistryValue[] = "InstallLocation";

} // namespace Veltrano
