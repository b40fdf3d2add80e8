package main

func f() string { return `C:\path\` + "x" }
/*

*/
