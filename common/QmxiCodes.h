// Result codes of the detection engine "qmxi.dll", in the COM manner: negative values are
// failures, 0x2004xxxx values successes with a meaning, 0xA004xxxx values engine failures.
// Kept free of <windows.h> so that the engine's pure matching core can use them natively.
#pragma once

#include <cstdint>

namespace qmxi {

using Code = uint32_t;

inline bool Failed(Code code) { return (code & 0x80000000u) != 0; }

// Successes with a meaning.
constexpr Code kOk = 0;
constexpr Code kThreatsFound = 0x20040203;      // a scan found at least one threat
constexpr Code kNotifyContinue = 0x20040217;    // notification answer: go on / scan it
constexpr Code kNotifySkip = 0x20040218;        // notification answer: go on / skip it
constexpr Code kNotifyStop = 0x20040219;        // notification answer: stop
constexpr Code kBadTempFolder = 0x2004021F;     // initialise: no usable temporary folder
constexpr Code kOnAccessActive = 0x20040221;    // initialise: on-access scanner cannot pause
constexpr Code kOptionNotApplied = 0x20040224;  // option known, value out of its range

// Engine failures.
constexpr Code kScanFailed = 0xA0040202;          // an object could not be read to its end
constexpr Code kUnknownOption = 0xA0040207;       // option name not known to the engine
constexpr Code kBadOptionValue = 0xA0040208;      // option value not "1", "0" or a number
constexpr Code kCannotDisinfect = 0xA0040209;     // the threat has no disinfection recipe
constexpr Code kAborted = 0xA004020A;             // a notification asked the scan to stop
constexpr Code kDisinfectFailed = 0xA004020B;     // the recipe did not apply to the object
constexpr Code kFormatNotSupported = 0xA004020F;  // archive format or method not supported
constexpr Code kOpenFailed = 0xA0040210;
constexpr Code kCompressed = 0xA0040211;
constexpr Code kPasswordProtected = 0xA0040212;
constexpr Code kStub = 0xA0040215;
constexpr Code kBufferTooSmall = 0xA0040216;  // text out-parameter: needed length returned
constexpr Code kCorrupt = 0xA004021A;
constexpr Code kNoData = 0xA0040220;          // main data missing or corrupt
constexpr Code kNotInitialised = 0xA0040223;  // engine not (or no longer) initialised
constexpr Code kMultiVolume = 0xA0040225;
constexpr Code kStreamReadFailed = 0xA0040229;
constexpr Code kStreamSeekFailed = 0xA004022B;
constexpr Code kStreamLengthFailed = 0xA004022C;
constexpr Code kZipBomb = 0xA0040231;
constexpr Code kNestedTooDeep = 0xA0040237;

// The type of every option value (IQmxiEngine::SetOption): text, "1", "0" or a number.
constexpr uint32_t kOptionText = 3;

// Threat types of a detection, by how the caller reports them: the three virus kinds as a virus,
// the two fragment kinds as a virus fragment, a PUA as a PUA (as a virus when PUA detection is
// off), a suspicious file as suspicious; 0, 5 and any other type are not reported.
constexpr int32_t kThreatVirus = 1;
constexpr int32_t kThreatVirusSecondKind = 3;
constexpr int32_t kThreatVirusThirdKind = 7;
constexpr int32_t kThreatFragment = 2;
constexpr int32_t kThreatFragmentSecondKind = -1;
constexpr int32_t kThreatPua = 4;
constexpr int32_t kThreatSuspicious = 6;

// Types of the parts the cleanup deals with (IQmxiComponent::GetComponentType). 1 to 7 are also
// the location types of a PUA detection.
constexpr uint32_t kComponentFile = 1;
constexpr uint32_t kComponentProcess = 2;
constexpr uint32_t kComponentRegistryKey = 3;
constexpr uint32_t kComponentRegistryValue = 4;
constexpr uint32_t kComponentFolder = 8;

// Disinfection result of a component: cleaned, or to be dealt with at the restart; any other
// value is the failure's code.
constexpr uint32_t kDisinfectionCleaned = 0;
constexpr uint32_t kDisinfectionAtRestart = 3;

// Mechanism of a component: the action in the low 15 bits, and a bit that puts it off until the
// restart.
constexpr uint32_t kActionAtRestart = 0x8000;
constexpr uint32_t kActionMask = 0x7FFF;
constexpr uint32_t kActionNone = 0;
constexpr uint32_t kActionRemove = 3;
constexpr uint32_t kActionSetText = 12;  // a registry value set to the mechanism's text
// A member taken out of an archive, which was written again with all its other members: the
// location is the archive, the mechanism's text the member's name in it.
constexpr uint32_t kActionRemoveMember = 13;
// An archive that could not be written again without its infected members, and is dealt with
// whole instead: the location is the archive, the mechanism's text the reason.
constexpr uint32_t kActionNotRewritten = 14;

// Windows codes the engine passes on unchanged.
constexpr Code kOutOfMemory = 0x8007000E;     // E_OUTOFMEMORY
constexpr Code kUnexpected = 0x8000FFFF;      // E_UNEXPECTED
constexpr Code kOutOfDiskSpace = 0x80030070;  // STG_E_MEDIUMFULL: a temporary file could not grow

}  // namespace qmxi
