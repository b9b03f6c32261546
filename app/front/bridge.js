// Stand-in for the bridge script until it lands: a module that only marks the page as started,
// so that the desktop layer can see that the page's script ran under its policy.
document.documentElement.dataset.bridge = "stub";
export {};
