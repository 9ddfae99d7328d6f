// Physical facts about the robots themselves, shared by the controller (which calibrates the
// camera's scale against them), the simulated arena and the measuring tools.
#pragma once

// Diameter of a robot's round body.
constexpr double kRobotDiameterCm = 4.5;  // [cm]
