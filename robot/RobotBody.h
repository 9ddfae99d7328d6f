// Physical facts about the robots themselves, shared by the controller (which calibrates the
// camera's scale against them and checks that each blob moves as its robot was told), the
// simulated arena and the measuring tools.
#pragma once

// Diameter of a robot's round body.
constexpr double kRobotDiameterCm = 4.5;  // [cm]
// Distance between the two wheels.
constexpr double kRobotWheelBaseCm = 4.0;  // [cm]
// Speed of a wheel per wheel-speed unit of setLeftSpeed and setRightSpeed.
constexpr double kRobotCmPerSPerUnit = 0.5;  // [cm/s]
// Time constant with which a wheel follows its commanded speed.
constexpr double kRobotMotorLagS = 0.05;  // [s]
