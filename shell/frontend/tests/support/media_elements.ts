// jsdom has no media playback: play and pause do nothing here instead of logging that they are
// missing. Tests that need a clock of their own stub them further.
HTMLMediaElement.prototype.play = function play() {
  return Promise.resolve();
};
HTMLMediaElement.prototype.pause = function pause() {};
