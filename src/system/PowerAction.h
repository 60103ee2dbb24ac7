#pragma once

namespace orvessa {

// What the teacher's power command asks of the computer.
enum class PowerAction { shutdown, restart };

}  // namespace orvessa
