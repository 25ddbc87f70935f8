export * from './valdrun-tap.js';
