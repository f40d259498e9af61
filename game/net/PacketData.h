// Script packets, the one include for callers: the value and its containers
// (PacketValue.h), the conversions to and from codec::SmartData (PacketConvert.h) and the
// text renderings (PacketRender.h).
#pragma once
#include "net/PacketConvert.h"
#include "net/PacketRender.h"
#include "net/PacketValue.h"
