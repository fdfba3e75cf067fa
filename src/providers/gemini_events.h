#pragma once
// The driver events of one Gemini response object: the whole answer of a unary call, or one
// chunk of a streamed one.
#include <vector>

#include "json/value.h"
#include "providers/driver.h"

namespace tolvane::providers {

// Appends, in order: the first candidate's texts (parts marked as thoughts left out), then its
// function calls with the thought signatures of their parts (so every text of a response comes
// before its calls), then the texts of the top-level "steps", then one closing event: Done when
// the response has "usageMetadata", else Finish when the candidate has a finish reason, else the
// text "(error: {message})" when the response carries an error message. Never fails; unknown
// keys and values of unexpected types are passed over. The events take their texts and
// arguments out of the response.
void append_gemini_events(Json&& response, std::vector<DriverEvent>& events);

std::vector<DriverEvent> gemini_events(Json&& response);

}  // namespace tolvane::providers
