#pragma once

#include <linux/input.h>

#include <bitset>

namespace orvessa {

// What an input device says it can send, as the kernel's EVIOCGBIT and EVIOCGPROP answers
// give it: the event types, and per type the codes. Enough to tell a keyboard from a lid switch.
struct InputCapabilities {
  std::bitset<EV_CNT> events;
  std::bitset<KEY_CNT> keys;
  std::bitset<REL_CNT> relative;
  std::bitset<ABS_CNT> absolute;
  std::bitset<SW_CNT> switches;
  std::bitset<INPUT_PROP_CNT> properties;
};

}  // namespace orvessa
