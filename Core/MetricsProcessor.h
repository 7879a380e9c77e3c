// The usage report: about twice a day the peer tells the connection server which operating
// system it runs on, when it last served a file to a buddy, when a local player last played
// a buddy's file and which player that was. The recording functions only write preferences
// and work whether or not the processor exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Shared/KivThread/Processor.h"
#include "Xml/XmlCommandReport.h"
#include "Xml/XmlMessageBuffer.h"

class AbortCallback;

class MetricsProcessor : public Processor {
 public:
  // Minute polls before a report while nothing has ever been played: 12 hours.
  static constexpr int kMaxMinutePolls = 720;
  static constexpr int32_t kReportIntervalSeconds = 43200;

  MetricsProcessor() : Processor("MetricsProcessor", 1) {}
  ~MetricsProcessor() override = default;

  bool Initialize() override;
  bool Process(int32_t threadIndex) override;

  std::unique_ptr<AbortCallback> CreateReadAbortCallback();

  // The report ("rpt") of the current preferences.
  static void BuildReportCommand(XmlMessageBuffer& buffer);
  static std::vector<Property> BuildReportProperties();

  static void NoteFileServed();
  static void NoteFilePlayed();
  static void SetPlayerUserAgent(const char* agent);
  static void SetPlayerName(const char* name);
  static bool HasPlayed();

 private:
  // Sends one report; false only when no socket could be made.
  bool SendReport(AbortCallback* abort);
  // Waits for the next report: minute polls until the first play, else 12 hours.
  void PaceNextReport();
};
