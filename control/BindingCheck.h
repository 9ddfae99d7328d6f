// Whether a robot's blob still does what the robot was told. Each pass adds what it sent the
// robot (wheel speeds) and where the robot's blob was reported; the check predicts from the
// wheel speeds how the tracked point should have moved over a short window (a robot on
// differential drive, its wheels following the commands with a lag) and compares that path with
// the blob's. A blob that stands still while its robot was told to drive, moves while it was
// told to stand, turns against the wheels or moves another way, or leaps farther than any
// wheel speed allows, makes the robot suspect: most likely the tracker gave its blob id to
// another blob. Plain records and free functions; the controller keeps one history per slot.
#pragma once

// How the robots move, in the camera's pixels.
struct BindingModel {
    double pxPerUnitS;    // [px/s] a wheel's speed per wheel unit
    double wheelBasePx;   // [px] distance between the wheels
    double rearOffsetPx;  // [px] the tracked point lies this far straight behind the centre
    double motorLagS;     // [s] time constant with which a wheel follows its command
};

// The check's window and tolerances. Their values were chosen from arena-sim runs with noise
// and dropped frames (README: how to tune them).
struct BindingThresholds {
    double windowS;           // [s] the blob's path compared over this long at most
    double minWindowS;        // [s] and this long at least, after the robot last may have deviated
    double settleS;           // [s] history needed before the window, for the wheels' lag
    int anchors;              // window split into this many spans, each averaged to one point
    double residualPx;        // [px] path mismatch allowed whatever the path's length
    double residualShare;     // [1] and this share of the predicted path length on top
    double turnToleranceDeg;  // [deg] how far the blob's path may bend otherwise than predicted
    double jumpPx;            // [px] a step between two reports may exceed the predicted step by
    double jumpShare;         // [1] this and this share of the predicted step
    double deviateUnits;      // [wheel units] top speed of a robot that may deviate, for its steps
    double confirmS;          // [s] a mismatch must last this long to make the robot suspect
    double judgeEveryS;       // [s] least time between two comparisons of the window
    double maxGapS;           // [s] passes further apart start the history anew
};

constexpr BindingThresholds kDefaultBindingThresholds = {
    1.0,    // windowS
    0.5,    // minWindowS
    0.3,    // settleS
    5,      // anchors
    8.0,    // residualPx
    0.3,    // residualShare
    60.0,   // turnToleranceDeg
    16.0,   // jumpPx
    1.25,   // jumpShare
    110.0,  // deviateUnits: the controller sends at most 100
    0.2,    // confirmS
    0.05,   // judgeEveryS
    0.5,    // maxGapS
};

// What the check found, with the most likely way the blob disobeyed.
enum class BindingFault {
    None,           // consistent, or not enough history to tell yet
    StandsStill,    // told to drive, the blob stays where it is
    MovesUnbidden,  // told to stand, the blob moves
    TurnsAgainst,   // the blob turns the other way than the wheels
    MovesOtherWay,  // the blob's path does not follow the wheels in another way
    Jumps,          // the blob leapt farther than any wheel speed allows
};

// Text for the status block and the event log, e.g. "blob stands still while told to drive".
const char* bindingFaultText(BindingFault fault);

// One pass's view of a robot.
struct BindingObservation {
    double timeS;     // [s] when the pass ran; never decreases within a history
    bool reported;    // the blob was reported since the previous pass
    double x, y;      // [px] the blob's reported position, when reported
    int left, right;  // [wheel units] the speeds sent in this pass
    // The robot may not do what it was told: it touches something, its firmware's obstacle
    // avoidance steers, or its link is silent. Windows start after such a pass.
    bool mayDeviate;
};

// The samples kept per robot; with passes merged that are closer than kBindingMergeS, they
// cover kBindingSamples * kBindingMergeS seconds at least.
constexpr int kBindingSamples = 160;
constexpr double kBindingMergeS = 0.01;  // [s]

struct BindingSample {
    double timeS;         // [s]
    double sumX, sumY;    // [px] sum of the reports merged into this sample
    int reports;          // how many; 0 when the blob was not reported
    double predX, predY;  // [px] predicted tracked point, in the history's own frame
    double left, right;   // [wheel units] commands in force from timeS on
    bool mayDeviate;
};

// A robot's recent passes and the prediction that runs along with them. Zero-initialised (or
// cleared) it holds nothing.
struct BindingHistory {
    BindingSample samples[kBindingSamples];  // a ring, oldest first from start
    int start;
    int count;
    // The predicted robot: pose in a frame of its own (x, y in px, heading in radians
    // counter-clockwise in the image) and the wheels' present speeds [wheel units].
    double poseX, poseY, poseTheta, wheelLeft, wheelRight;
    // The report later ones are measured from for leaps: where the blob was, and the predicted
    // tracked point then. It moves on with each report that is no leap.
    bool hasReport;
    double lastReportS;               // [s]
    double lastReportX, lastReportY;  // [px]
    double lastPredX, lastPredY;      // [px]
    bool deviatedSinceReport;         // a pass since then may have deviated
    int leapReports;                  // reports in a row since then that lie too far from it
    double mismatchSinceS;            // [s] start of the present run of mismatches; < 0 when none
    double lastJudgedS;               // [s]; < 0 before the first comparison
};

// Forgets everything, as after the robot was bound again.
void clearBindingHistory(BindingHistory* h);

// The outcome of one comparison.
struct BindingJudgement {
    bool judged;         // false: too little history, a pass that may deviate, too few reports
    BindingFault fault;  // None when the path matched
    double residualPx;   // [px] how far the paths differ after the best rotation
    double tolerancePx;  // [px] what the thresholds allowed
    bool turnsKnown;     // both paths are long enough at their ends for their bends to count
    double turnGapDeg;   // [deg] observed bend minus predicted bend, -180..180
};

// Compares the window ending at the newest sample; pure, for tests and tuning tools.
BindingJudgement judgeBindingWindow(const BindingHistory& h, const BindingThresholds& t);

// Adds one pass and says whether the robot is now suspect: a leap once two reports in a row lie
// farther from the last good one than the predicted motion allows (a single stray report is
// noise), a path mismatch once it has lasted confirmS. None while consistent or undecided.
BindingFault checkBinding(BindingHistory* h, const BindingObservation& o, const BindingModel& model,
                          const BindingThresholds& t);
