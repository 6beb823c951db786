// The interfaces of the detection engine library "qmxi.dll": a COM-style in-process class that the
// control library creates through the class factory of DllGetClassObject.
//
// Conventions of every interface here:
// - each operation answers an HRESULT (values in QmxiCodes.h); negative is a failure;
// - a text out-parameter is (capacity in characters, buffer, needed): `needed` receives the length
//   of the text including its terminating null; when the capacity is smaller the answer is
//   qmxi::kBufferTooSmall and the buffer is left alone, so a caller may ask with capacity 0 first;
// - enumerators hand out items of the list's own interface (detections, cleanup items,
//   components) through `void**`, each with one reference for the caller.
#pragma once

#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#include "QmxiCodes.h"

// Class of the engine object.
inline constexpr CLSID CLSID_QmxiEngine = {
    0x91C4C540, 0x9FDD, 0x11D2, {0xAF, 0xAA, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};

// The engine object (with its extended operations, which share the interface id).
inline constexpr IID IID_IQmxiEngine = {
    0xD0B799B7, 0x8F82, 0x4F36, {0xA6, 0x2E, 0x58, 0xCA, 0x3C, 0x47, 0x67, 0xC3}};
inline constexpr IID IID_IQmxi3 = {
    0xFF4E3EAA, 0x9380, 0x4A82, {0x82, 0x85, 0x2F, 0x17, 0xF2, 0xDA, 0x8C, 0xFA}};
// The engine's look ahead, an addition of this engine to its published interfaces (a caller asks
// for it and does without it when the engine has none).
inline constexpr IID IID_IQmxiScanAhead = {
    0x47F6C2F5, 0x5378, 0x4295, {0x98, 0xD9, 0xF6, 0x95, 0x54, 0x44, 0x27, 0xA1}};
// Another addition of this engine: an engine that answers it leaves a file it scanned by path with
// the last-access time the file had before (a caller asks, and restores the time itself when the
// engine has no such answer).
inline constexpr IID IID_IQmxiKeepsAccessTime = {
    0x0C3B9E61, 0x2D7A, 0x4F18, {0x8E, 0x45, 0x9B, 0x1F, 0x6A, 0x73, 0xC2, 0xD4}};
// Notification object, implemented by the caller.
inline constexpr IID IID_IQmxiNotify = {
    0x952D9F01, 0x6CC5, 0x40B5, {0x99, 0xB0, 0x65, 0xAC, 0x53, 0xDD, 0xA0, 0x57}};
// Stream, implemented by the caller of IQmxi3::ScanStream.
inline constexpr IID IID_IQmxiStream = {
    0x341C886D, 0x7558, 0x47EA, {0xB5, 0x77, 0x85, 0xE4, 0x7F, 0xEB, 0xB7, 0xC7}};
inline constexpr IID IID_IQmxiDetection = {
    0x91C4C542, 0x9FDD, 0x11D2, {0xAF, 0xAA, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
inline constexpr IID IID_IQmxiPuaDetection = {
    0xA92A3A8D, 0x6210, 0x4D8F, {0xA2, 0xC1, 0xD2, 0xCB, 0x95, 0x90, 0x29, 0x6F}};
inline constexpr IID IID_IQmxiError = {
    0x12D7B270, 0xC65F, 0x11D2, {0xAF, 0xCF, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
inline constexpr IID IID_IQmxiCategory = {
    0x17097AA9, 0xC253, 0x4CD4, {0xBF, 0x03, 0x5E, 0x35, 0xCE, 0x4D, 0x0F, 0xBF}};
inline constexpr IID IID_IQmxiCleanupItem = {
    0xAA1C13F8, 0xCC4B, 0x4FA2, {0xB7, 0x55, 0xFD, 0x89, 0x1D, 0xB0, 0x4B, 0xE9}};
inline constexpr IID IID_IQmxiComponent = {
    0x17A14AE0, 0xBF28, 0x46E4, {0xB7, 0x2E, 0xA5, 0xA9, 0xF5, 0x9C, 0x54, 0x49}};

// Enumerator ids. A scan answers detections through either result id (the extended one is asked
// for when PUA detections are wanted); components come through the extended id, the cleanup list
// through its own.
inline constexpr IID IID_IQmxiEnum = {
    0x03A2FCC2, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};
inline constexpr IID IID_IQmxiEnumEx = {
    0xCDCC98E9, 0x98D3, 0x4623, {0x9E, 0x45, 0x50, 0x08, 0x6F, 0xB7, 0xB1, 0xCF}};
inline constexpr IID IID_IQmxiCleanupEnum = {
    0xEDF83C74, 0xC0AA, 0x4277, {0xBD, 0x98, 0x95, 0xDC, 0x75, 0x63, 0x2C, 0x75}};
// Id of the data details of the version query.
inline constexpr IID IID_IQmxiDataDetails = {
    0x03A2FCC3, 0xA0A8, 0x11D2, {0xAF, 0xAC, 0x00, 0x10, 0x5A, 0x30, 0x5A, 0x2B}};

struct IQmxiEnum : public IUnknown {
    // Hands out up to `count` items; 0 while items were handed out, S_FALSE at the end.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, void** items, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
};

struct IQmxiCategory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCategoryCode(ULONG* code) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetName(ULONG capacity, wchar_t* buffer, ULONG* needed) = 0;
};

struct IQmxiDetection : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCanDisinfect(BOOL* canDisinfect) = 0;
    // 1, 3, 7 virus; 2, -1 virus fragment; 4 PUA; 6 suspicious; 0, 5 silent.
    virtual HRESULT STDMETHODCALLTYPE GetThreatType(LONG* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThreatName(ULONG capacity, wchar_t* buffer,
                                                    ULONG* needed) = 0;
    // The object: a path, or "archive path->member name" for a member of an archive.
    virtual HRESULT STDMETHODCALLTYPE GetLocation(ULONG capacity, wchar_t* buffer,
                                                  ULONG* needed) = 0;
};

struct IQmxiPuaDetection : public IQmxiDetection {
    // 0 for a detection that is no PUA; 1 to 4 the PUA kinds of the definitions.
    virtual HRESULT STDMETHODCALLTYPE GetKind(ULONG* kind) = 0;
    // 1 file, 2 process, 3 registry key, 4 registry value, 5 INI file, 6 cookie, 7 LSP.
    virtual HRESULT STDMETHODCALLTYPE GetLocationType(ULONG* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFullScanAdvised(BOOL* advised) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCountsAsPua(BOOL* counts) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSecondary(BOOL* secondary) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetCategory(IQmxiCategory** category) = 0;
};

struct IQmxiError : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetObjectName(ULONG capacity, wchar_t* buffer,
                                                    ULONG* needed) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetErrorCode(HRESULT* code) = 0;
};

// One part of a threat met by the cleanup.
struct IQmxiComponent : public IUnknown {
    // 0 removed (or already absent), 3 needs a restart, another value the failure's code.
    virtual HRESULT STDMETHODCALLTYPE GetDisinfectionResult(ULONG* result) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetThreatName(ULONG capacity, wchar_t* buffer,
                                                    ULONG* needed) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLocation(ULONG capacity, wchar_t* buffer,
                                                  ULONG* needed) = 0;
    // 1 file, 2 process, 3 registry key, 4 registry value, 8 folder.
    virtual HRESULT STDMETHODCALLTYPE GetComponentType(ULONG* type) = 0;
    // Bit 15 of the number: carried out at the restart; low 15 bits: 3 remove, 12 set the
    // value's text to the mechanism text.
    virtual HRESULT STDMETHODCALLTYPE GetMechanism(ULONG* number, ULONG capacity, wchar_t* buffer,
                                                   ULONG* needed) = 0;
};

// One threat of the cleanup list with its parts.
struct IQmxiCleanupItem : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetRemovable(BOOL* removable) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetName(ULONG capacity, wchar_t* buffer, ULONG* needed) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetRebootRequired(BOOL* reboot) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetComponents(REFIID enumId, IQmxiEnum** components) = 0;
};

// Implemented by the caller: the engine calls it while it scans, with the token given at
// registration as the first argument. Answers: kNotifyContinue, kNotifySkip, kNotifyStop; a
// negative answer ends the scan with that code.
struct IQmxiNotify : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ShouldScan(void* token, const wchar_t* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDetection(void* token, REFIID detectionId,
                                                  IUnknown* detection) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnError(void* token, REFIID errorId, IUnknown* error) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPoll(void* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnMessage(void* token, ULONG messageId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnObjectStart(void* token, const wchar_t* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnObjectEnd(void* token, const wchar_t* name,
                                                  HRESULT result) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnProgress(void* token, ULONG percent) = 0;
};

// Implemented by the caller: an object the engine reads through its owner (a file read below
// the file system, for instance).
struct IQmxiStream : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* buffer, ULONG count, ULONG* read) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* buffer, ULONG count, ULONG* written) = 0;
    // origin 0 from the start, 1 from the current position, 2 from the end.
    virtual HRESULT STDMETHODCALLTYPE Seek(LONG offset, ULONG origin, ULONG* newPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLength(ULONGLONG* length) = 0;
};

struct IQmxiEngine : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Initialise(const wchar_t* clientName) = 0;
    virtual HRESULT STDMETHODCALLTYPE Initialise2() = 0;
    virtual HRESULT STDMETHODCALLTYPE Terminate() = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterNotify(REFIID notifyId, IUnknown* notify,
                                                     void* token) = 0;
    // `details` must be null: this engine keeps one data set and hands out no per-file details.
    virtual HRESULT STDMETHODCALLTYPE QueryVersion(REFIID detailsId, IQmxiEnum** details,
                                                   ULONG* number, ULONG capacity, wchar_t* text,
                                                   ULONG* needed, ULONG* date, ULONG* threatCount,
                                                   ULONG* extended) = 0;
    // `type` is 3 (text); `value` "1", "0" or a decimal number.
    virtual HRESULT STDMETHODCALLTYPE SetOption(const wchar_t* name, ULONG type,
                                                const wchar_t* value) = 0;
    virtual HRESULT STDMETHODCALLTYPE ScanFile(const wchar_t* path, REFIID resultId,
                                               IQmxiEnum** results) = 0;
    virtual HRESULT STDMETHODCALLTYPE ScanBootSector(const wchar_t* device, ULONG reserved1,
                                                     ULONG reserved2, REFIID resultId,
                                                     IQmxiEnum** results) = 0;
    virtual HRESULT STDMETHODCALLTYPE ScanBootRecord(const wchar_t* device, ULONG reserved1,
                                                     ULONG reserved2, ULONG recordCount,
                                                     REFIID resultId, IQmxiEnum** results) = 0;
    virtual HRESULT STDMETHODCALLTYPE ScanMemory(REFIID resultId, IQmxiEnum** results) = 0;
    // 0 when the object was cleaned.
    virtual HRESULT STDMETHODCALLTYPE Disinfect(REFIID detectionId, IUnknown* detection) = 0;
    // Extended operations.
    virtual HRESULT STDMETHODCALLTYPE ScanRegistry(REFIID resultId, IQmxiEnum** results) = 0;
    // Removes what belongs to the threats found since the last EndCleanup (while the option
    // "ThreatAccumulation" was on) and lists the outcome.
    virtual HRESULT STDMETHODCALLTYPE GetCleanupList(REFIID listId, IQmxiEnum** items) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndCleanup() = 0;
};

struct IQmxi3 : public IUnknown {
    // Answers qmxi::kThreatsFound when a threat was found.
    virtual HRESULT STDMETHODCALLTYPE ScanStream(const wchar_t* path, REFIID streamId,
                                                 IQmxiStream* stream, REFIID resultId,
                                                 IQmxiEnum** results) = 0;
};

// A caller that walks a folder names the file it will scan after the current one: the engine may
// open it and read its first chunk while the current file is scanned. The engine holds such a
// file open only until the next call that is not a scan that finds nothing: a detection, an
// error, a stop, a disinfection, a cleanup and the end of the session let it go. A null path
// lets go of it at once (a walk that ends before it).
struct IQmxiScanAhead : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE ExpectFile(const wchar_t* path) = 0;
};

// Has no calls: that the engine answers it is the whole message (see IID_IQmxiKeepsAccessTime).
// Where the file's time cannot be set (no right to write its attributes), neither can the caller.
struct IQmxiKeepsAccessTime : public IUnknown {};
