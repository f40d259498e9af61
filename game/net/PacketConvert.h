// Packets to and from codec::SmartData, and script numbers to packet numbers.
#pragma once
#include "SmartData.h"
#include "net/PacketValue.h"

// SmartData into a packet: none leaves to as it is; strings are cut at their first zero
// byte; lists and maps are converted element by element (map keys in key order).
void SmartDataToPacketData(const codec::SmartData& from, PacketData& to);
// A packet as a SmartData: empty lists and maps become SD_NONE, map entries whose key is
// neither an integer nor a string are left out. The result may share payloads with the
// message the packet came from: read it, or change it through the unsharing accessors.
codec::SmartData PacketDataToSmartData(const PacketData& from);

// Script number to packet integer: truncated toward zero; NaN gives 0, values beyond the
// 32-bit range give INT_MAX / INT_MIN.
int packetIntFromNumber(double v);
// Script number to packet float: rounded to nearest; beyond the float range gives +-inf.
float packetFloatFromNumber(double v);
