// The public DNS resolver the native side's internet probes use: its address is also the default
// DNS resolver of a new profile, its host name is the probe that needs DNS.
export const publicResolverAddress = '1.1.1.1';
export const publicResolverName = 'one.one.one.one';
