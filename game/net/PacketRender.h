// Diagnostic renderings of packets and SmartData as text.
#pragma once
#include <string>

#include "SmartData.h"
#include "net/PacketValue.h"

// Diagnostic renderings.
std::string printPacketData(const PacketData& packet);
std::string printSmartDataLog(const codec::SmartData& value);
